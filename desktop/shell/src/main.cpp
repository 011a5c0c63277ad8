/*
 * Process entry point; hands the arguments to orv::shell::run.
 */
#include "src/lib/program.h"

int main(int argc, char** argv) { return orv::shell::run(argc, argv); }
