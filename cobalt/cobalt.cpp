#include "cobalt_main.h"

int main(int argc, char** argv) { return cobalt_main(argc, argv); }
