#pragma once
int main_client(int argc, char **argv);
