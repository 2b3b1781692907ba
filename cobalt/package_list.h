// Copies the package list into the kernel filesystem's control file.
#pragma once

int load_package_list();
int cobalt_main(int argc, char** argv);
