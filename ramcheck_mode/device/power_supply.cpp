// Battery and charger discovery under the kernel's power-supply class, and
// the two status texts built from their attribute files. Nothing is cached:
// every text re-reads the files, so a charger plugged in mid-run shows up.
#include "device/power_supply.h"

#include <dirent.h>
#include <strings.h>

#include <cstdio>
#include <cstring>

#include "device/sysfs.h"

namespace {

constexpr size_t PATH_SIZE = 1024;

// Empty until find_power_supplies() sees a supply of that kind; an empty
// directory makes every attribute path start at "/", which reads as 0.
char battery_path[PATH_SIZE];
char mains_path[PATH_SIZE];
char usb_path[PATH_SIZE];

char short_status[200];
char long_status[256];

// A path that does not fit is no path: it reads like a missing file.
bool format_path(char* path, const char* dir, const char* name) {
  int len = snprintf(path, PATH_SIZE, "%s%s", dir, name);
  return len >= 0 && static_cast<size_t>(len) < PATH_SIZE;
}

int read_attr(const char* dir, const char* name) {
  char path[PATH_SIZE];
  if (!format_path(path, dir, name)) return 0;
  return read_sys_int(path, 0);
}

// The battery's status text, unstripped; negative when the read failed.
int read_battery_status(char* text, size_t size) {
  char path[PATH_SIZE];
  text[0] = '\0';
  if (!format_path(path, battery_path, "/status")) return 0;
  return read_sys_str(path, text, size);
}

// The kind tests compare the type text's start only, ignoring case, so
// USB_DCP and usb_cdp count as USB.
bool starts_with_nocase(const char* text, const char* keyword) {
  return strncasecmp(text, keyword, strlen(keyword)) == 0;
}

void set_supply_path(char* dest, const char* path, const char* type) {
  memcpy(dest, path, PATH_SIZE);
  printf("Found device %s=%s\n", dest, type);
}

}  // namespace

void find_power_supplies() {
  char dir_path[PATH_SIZE];
  snprintf(dir_path, sizeof dir_path, "%s", "/sys/class/power_supply/");
  DIR* dir = opendir(dir_path);
  if (dir == nullptr) return;
  while (const dirent* entry = readdir(dir)) {
    if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
    char entry_path[PATH_SIZE];
    char type_path[PATH_SIZE];
    if (!format_path(entry_path, dir_path, entry->d_name) || !format_path(type_path, entry_path, "/type")) continue;
    char type[32];
    read_sys_str(type_path, type, sizeof type);
    strip_ctrl(type);
    // Three independent tests: the last entry of a kind in directory order wins.
    if (starts_with_nocase(type, "battery")) set_supply_path(battery_path, entry_path, type);
    if (starts_with_nocase(type, "usb")) set_supply_path(usb_path, entry_path, type);
    if (starts_with_nocase(type, "Mains")) set_supply_path(mains_path, entry_path, type);
  }
  closedir(dir);
}

int mains_online() { return read_attr(mains_path, "/online"); }
int usb_online() { return read_attr(usb_path, "/online"); }
int battery_present() { return read_attr(battery_path, "/present"); }
int battery_capacity() { return read_attr(battery_path, "/capacity"); }
int battery_temp() { return read_attr(battery_path, "/temp"); }
int battery_voltage() { return read_attr(battery_path, "/voltage_now"); }

// Anything but a status beginning "Disc" counts as charging, the empty text
// of a missing status file included.
int is_charging() {
  char status[128];
  if (read_battery_status(status, sizeof status) < 0) return 0;
  return strncmp(status, "Discharging", 4) != 0 ? 1 : 0;
}

int status_unknown() {
  char status[128];
  if (read_battery_status(status, sizeof status) < 0) return 0;
  return strncmp(status, "Unknown", 7) == 0 ? 1 : 0;
}

const char* charger_name() {
  if (mains_online()) return "ac";
  if (usb_online()) return "usb";
  return "no";
}

const char* pwr_status() {
  char charger[20];
  // A discharging battery means no charger, whatever the online files say.
  snprintf(charger, sizeof charger, "%s", is_charging() == 1 ? charger_name() : "no");
  int capacity = battery_capacity();
  int temp = battery_temp();
  int voltage = battery_voltage();
  // Single-precision quotients, as the figures have always been shown.
  float degrees = static_cast<float>(temp) / 10.0f;
  float volts = static_cast<float>(voltage) / 1000000.0f;
  snprintf(short_status, sizeof short_status, "CHGR=%s, B=%d%%,%.1fC,%.3fv", charger, capacity,
           static_cast<double>(degrees), static_cast<double>(volts));
  return short_status;
}

const char* pwr_long_status() {
  int ac = mains_online();
  int usb = usb_online();
  int present = battery_present();
  int charging = is_charging();
  int unknown = status_unknown();
  int capacity = battery_capacity();
  int voltage = battery_voltage();
  snprintf(long_status, sizeof long_status, "AC=%d USB=%d BATT=%d CHARGING=%d UNKNOWN=%d CHARGEPCT=%d CHARGEVOLT=%d",
           ac, usb, present, charging, unknown, capacity, voltage);
  return long_status;
}
