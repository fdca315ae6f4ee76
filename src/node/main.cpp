/*
 * Starts the node and returns node_main's result as the exit status.
 */
#include "node/startup/node_main.h"

int main(int argc, char** argv) { return orvel::node_main(argc, argv); }
