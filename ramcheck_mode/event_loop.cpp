// Placeholder until this subsystem lands.
#include "event_loop.h"

#include "menu.h"
#include "state.h"

const MenuItem menu_table[6] = {
    {MENU_RUN_STOP, "Run(Auto)/Stop RAM test"},
    {MENU_AUTO_ALLOCATE, "Auto-allocate RAM"},
    {MENU_MORE_MEMORY, "More memory"},
    {MENU_LESS_MEMORY, "Less memory"},
    {MENU_QUIT, "Quit"},
    {MENU_END, ""},
};
int selected = 0;

void run_event_loop(void**, int) { quit_requested = 1; }
