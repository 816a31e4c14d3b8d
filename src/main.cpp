/*
 * Starts the program by passing its command line to quorvel::app::run.
 */
#include "app/run.hpp"

int main(int argc, char** argv) { quorvel::app::run(argc, argv); }
