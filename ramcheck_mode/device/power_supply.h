// Battery and charger discovery and the two power status texts.
#pragma once

void find_power_supplies();
int mains_online();
int usb_online();
int battery_present();
int battery_capacity();
int battery_temp();
int battery_voltage();
int is_charging();
int status_unknown();
const char* charger_name();
const char* pwr_status();
const char* pwr_long_status();
