// The menu of the status page.
#pragma once

#include <cstdint>

enum MenuAction : int32_t {
  MENU_END = 0,
  MENU_RUN_STOP = 1,
  MENU_AUTO_ALLOCATE = 2,
  MENU_MORE_MEMORY = 3,
  MENU_LESS_MEMORY = 4,
  MENU_QUIT = 5,
};

struct MenuItem {
  MenuAction action;
  const char* label;
};

extern const MenuItem menu_table[6];
extern int selected;
