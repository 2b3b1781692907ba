#include "core/menu.h"

const MenuItem menu_table[6] = {
    {MENU_RUN_STOP, "Run(Auto)/Stop RAM test"},
    {MENU_AUTO_ALLOCATE, "Auto-allocate RAM"},
    {MENU_MORE_MEMORY, "More memory"},
    {MENU_LESS_MEMORY, "Less memory"},
    {MENU_QUIT, "Quit"},
    {MENU_END, ""},
};
int selected = 0;
