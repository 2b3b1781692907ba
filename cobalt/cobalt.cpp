/*
 * Passes the arguments to cobalt_main, whose result becomes the exit status.
 */
#include "package_list.h"

int main(int argc, char** argv) { return cobalt_main(argc, argv); }
