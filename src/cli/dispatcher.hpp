#pragma once
// The entry of the one executable: the first argument chooses the subcommand, which gets the
// remaining arguments. Runs once, on the main thread, before anything else starts.

namespace vesk::cli {

// Returns the process exit status: the subcommand's, or 2 after the usage text when the first
// argument is missing or names no subcommand.
int dispatch(int argc, char** argv);

}  // namespace vesk::cli
