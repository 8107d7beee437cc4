/*
 * Passes the arguments to the CLI dispatcher; its result becomes the exit status.
 */
#include "cli/dispatcher.hpp"

int main(int argc, char** argv) { return vesk::cli::dispatch(argc, argv); }
