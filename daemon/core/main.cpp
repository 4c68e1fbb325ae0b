/*
 * Hands the command line to trelk_startup and returns its result as the exit status.
 */
#include "startup.h"

int main(int argc, char **argv) { return trelk_startup(argc, argv); }
