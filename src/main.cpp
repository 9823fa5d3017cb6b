/*
 * Program entry point that hands the command-line arguments to entry::run.
 */
#include "entry/roles.hpp"

int main(int argc, char** argv) { return entry::run(argc, argv); }
