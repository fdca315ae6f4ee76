// orvel-ssh: the forced command sshd runs for the node's key lines.
#include "ssh/ssh_main.h"

int main(int argc, char** argv) { orvel::ssh::ssh_main(argc, argv); }
