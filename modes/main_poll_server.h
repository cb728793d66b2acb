#pragma once
int main_poll_server(int argc, char **argv);
