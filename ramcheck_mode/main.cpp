/*
 * Hands the arguments to ramcheck_main and returns its exit status.
 */
#include "app/lifecycle.h"

int main(int argc, char** argv) { return ramcheck_main(argc, argv); }
