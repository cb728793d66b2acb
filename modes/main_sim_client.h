#pragma once
int main_sim_client(int argc, char **argv);
