// Battery and charger discovery and the power status texts against fixture
// trees at the kernel's power-supply class directory. The supply paths are
// found once per process, so every scan runs in a child.
#include "device/power_supply.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "fixture.h"

namespace {

// Writes small device trees under the class directory, then checks which supplies the scan reports
// and what the status functions make of their files. Each test builds its tree first and runs the
// scan in a child process, so supply paths found by one scan never carry over to the next.
// Expected "Found device" lines follow the directory's own listing order, which the tests read
// back rather than assume. Once scanned, a supply's files can still be changed, and the next
// status call must show the new contents.
const std::string CLASS = "/sys/class/power_supply/";

// The texts are written exactly as given, so a caller decides whether a file ends in a newline.
void supply(const std::string& name, const std::string& type, const std::map<std::string, std::string>& attrs = {}) {
  fixture::write_file(CLASS + name + "/type", type);
  for (const auto& [file, text] : attrs) fixture::write_file(CLASS + name + "/" + file, text);
}

void attr(const std::string& name, const std::string& file, const std::string& text) {
  fixture::write_file(CLASS + name + "/" + file, text);
}

// The class directory's entries in the order the kernel lists them.
std::vector<std::string> listing_order() {
  std::vector<std::string> names;
  if (DIR* d = opendir(CLASS.c_str())) {
    while (const dirent* e = readdir(d))
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    closedir(d);
  }
  return names;
}

// Scans while standard output is captured and returns what the scan printed. Since paths are found
// once per process, call it inside a child, before the status functions that depend on it.
std::string found_lines() {
  fixture::Capture out(1);
  find_power_supplies();
  return out.stop();
}

class PowerSupply : public testing::Test {
 protected:
  // Removes the whole tree, so a supply left by an earlier test cannot be found by this one.
  void SetUp() override { fixture::remove_tree("/sys/class"); }
};

TEST_F(PowerSupply, FindsEachKindInDirectoryOrder) {
  supply("battery", "Battery\n", {{"present", "1\n"}, {"capacity", "55\n"}});
  supply("usb", "USB\n", {{"online", "1\n"}});
  supply("ac", "Mains\n", {{"online", "0\n"}});
  supply("bms", "BMS\n", {{"online", "1\n"}});
  supply("wireless", "Wireless\n", {{"online", "1\n"}});
  // bms and wireless are left out on purpose: although both are online, no line is expected for
  // them.
  const std::map<std::string, std::string> kind_type = {{"battery", "Battery"}, {"usb", "USB"}, {"ac", "Mains"}};
  std::string expected;
  for (const auto& name : listing_order())
    if (kind_type.count(name)) expected += "Found device " + CLASS + name + "=" + kind_type.at(name) + "\n";
  fixture::check_in_child([&] {
    EXPECT_EQ(found_lines(), expected);
    // The battery has no status or voltage_now file here, which must read as charging and as 0
    // volts.
    EXPECT_STREQ(pwr_long_status(), "AC=0 USB=1 BATT=1 CHARGING=1 UNKNOWN=0 CHARGEPCT=55 CHARGEVOLT=0");
  });
}

TEST_F(PowerSupply, LaterEntryOfAKindWins) {
  supply("usb_a", "USB\n", {{"online", "0\n"}});
  supply("usb_b", "USB_DCP\n", {{"online", "0\n"}});
  std::vector<std::string> order = listing_order();
  ASSERT_EQ(order.size(), 2u);
  // Both supplies start offline and only the later one goes online, so usb_online() can return 1
  // only if the later entry's path replaced the first's.
  attr(order[1], "online", "1\n");
  const std::string type_of_later = order[1] == "usb_a" ? "USB" : "USB_DCP";
  const std::string type_of_first = order[0] == "usb_a" ? "USB" : "USB_DCP";
  fixture::check_in_child([&] {
    EXPECT_EQ(found_lines(), "Found device " + CLASS + order[0] + "=" + type_of_first + "\nFound device " + CLASS +
                                 order[1] + "=" + type_of_later + "\n");
    EXPECT_EQ(usb_online(), 1);
    EXPECT_STREQ(charger_name(), "usb");
  });
}

TEST_F(PowerSupply, TypeTextsThatCount) {
  // Over a megabyte of type text: it must still count as usb, with only a short prefix of it
  // printed.
  const std::string long_usb = "usb_pd" + std::string(1 << 20, 'x');
  struct {
    std::string type;
    const char* shown;  // the type text in the "Found device" line, or null
    const char* kind;
  } cases[] = {
      {"Battery\n", "Battery", "battery"},
      {"battery", "battery", "battery"},
      {"USB\n", "USB", "usb"},
      {"USB_CDP\n", "USB_CDP", "usb"},
      {"usb_dcp\n", "usb_dcp", "usb"},
      {"Mains\n", "Mains", "mains"},
      {"MAINS", "MAINS", "mains"},
      {"Wireless\n", nullptr, ""},
      {"BMS\n", nullptr, ""},
      {"Unknown\n", nullptr, ""},
      {"", nullptr, ""},
      {"\x01USB\n", nullptr, ""},
      {"Bat\n", nullptr, ""},
      {long_usb, "usb_pdxxxxxxxxxxxxxxxxxxxxxxxxx", "usb"},
  };
  for (const auto& c : cases) {
    // Cut to 16 characters to keep the megabyte-long type out of failure messages.
    SCOPED_TRACE(c.type.substr(0, 16));
    fixture::remove_tree("/sys/class");
    // Every case gets both online and present, so the type text alone decides which of the three
    // checks below reads 1. An empty kind matches none of them, so all three must be 0.
    supply("psy", c.type, {{"online", "1\n"}, {"present", "1\n"}});
    fixture::check_in_child([&] {
      std::string expected = c.shown ? "Found device " + CLASS + "psy=" + c.shown + "\n" : "";
      EXPECT_EQ(found_lines(), expected);
      EXPECT_EQ(battery_present(), strcmp(c.kind, "battery") == 0);
      EXPECT_EQ(usb_online(), strcmp(c.kind, "usb") == 0);
      EXPECT_EQ(mains_online(), strcmp(c.kind, "mains") == 0);
    });
  }
}

TEST_F(PowerSupply, NoSuppliesGiveTheDefaultTexts) {
  for (bool with_dir : {false, true}) {
    SCOPED_TRACE(with_dir ? "directory without known kinds" : "no directory");
    fixture::remove_tree("/sys/class");
    // The online and capacity values of an ignored kind must not leak into the texts: CHARGEPCT
    // stays 0, not 50.
    if (with_dir) supply("bms", "BMS\n", {{"online", "1\n"}, {"capacity", "50\n"}});
    fixture::check_in_child([] {
      EXPECT_EQ(found_lines(), "");
      EXPECT_STREQ(pwr_status(), "CHGR=no, B=0%,0.0C,0.000v");
      EXPECT_STREQ(pwr_long_status(), "AC=0 USB=0 BATT=0 CHARGING=1 UNKNOWN=0 CHARGEPCT=0 CHARGEVOLT=0");
    });
  }
}

// Every text re-reads the files, so one scan serves a table of device states.
TEST_F(PowerSupply, StatusTexts) {
  supply("battery", "Battery\n", {{"present", "1\n"}});
  supply("usb", "USB\n");
  supply("ac", "Mains\n");
  // Temperature is in tenths of a degree and voltage in microvolts: 312 gives 31.2C and 4213000
  // gives 4.213v. "Disc" is enough to mean not charging, but lower-case "discharging" still counts
  // as charging. When not charging, the short text says CHGR=no even with ac online; with both
  // chargers online, ac is named before usb.
  struct {
    const char* status;  // null: no status file
    const char* ac;
    const char* usb;
    std::string capacity, temp, voltage;
    const char* short_text;
    const char* long_text;
  } cases[] = {
      {"Charging\n", "0\n", "1\n", "87\n", "312\n", "4213000\n", "CHGR=usb, B=87%,31.2C,4.213v",
       "AC=0 USB=1 BATT=1 CHARGING=1 UNKNOWN=0 CHARGEPCT=87 CHARGEVOLT=4213000"},
      {"Discharging\n", "1\n", "0\n", "40\n", "250\n", "3800000\n", "CHGR=no, B=40%,25.0C,3.800v",
       "AC=1 USB=0 BATT=1 CHARGING=0 UNKNOWN=0 CHARGEPCT=40 CHARGEVOLT=3800000"},
      {"Unknown\n", "0\n", "0\n", "0\n", "0\n", "0\n", "CHGR=no, B=0%,0.0C,0.000v",
       "AC=0 USB=0 BATT=1 CHARGING=1 UNKNOWN=1 CHARGEPCT=0 CHARGEVOLT=0"},
      {"Charging\n", "1\n", "1\n", "99\n", "300\n", "4300000\n", "CHGR=ac, B=99%,30.0C,4.300v",
       "AC=1 USB=1 BATT=1 CHARGING=1 UNKNOWN=0 CHARGEPCT=99 CHARGEVOLT=4300000"},
      // Files without newline, garbage and negative values.
      {"Full", "0", "1", "abc", "-50", "3000500", "CHGR=usb, B=0%,-5.0C,3.000v",
       "AC=0 USB=1 BATT=1 CHARGING=1 UNKNOWN=0 CHARGEPCT=0 CHARGEVOLT=3000500"},
      {"Disc", "1", "0", "", "", "", "CHGR=no, B=0%,0.0C,0.000v",
       "AC=1 USB=0 BATT=1 CHARGING=0 UNKNOWN=0 CHARGEPCT=0 CHARGEVOLT=0"},
      {"discharging\n", "1\n", "0\n", "12\n", "5\n", "1\n", "CHGR=ac, B=12%,0.5C,0.000v",
       "AC=1 USB=0 BATT=1 CHARGING=1 UNKNOWN=0 CHARGEPCT=12 CHARGEVOLT=1"},
      {nullptr, "0\n", "1\n", "70\n", "280\n", "4000000\n", "CHGR=usb, B=70%,28.0C,4.000v",
       "AC=0 USB=1 BATT=1 CHARGING=1 UNKNOWN=0 CHARGEPCT=70 CHARGEVOLT=4000000"},
  };
  fixture::check_in_child([&] {
    // Run for its scan alone; the printed lines are checked elsewhere. The online files do not
    // exist yet, so the supplies must be found by type.
    found_lines();
    for (const auto& c : cases) {
      SCOPED_TRACE(c.short_text);
      // Without this, the row with a null status would read the text left by the row before it.
      // The other files are rewritten for every row.
      fixture::remove_tree(CLASS + "battery/status");
      if (c.status) attr("battery", "status", c.status);
      attr("ac", "online", c.ac);
      attr("usb", "online", c.usb);
      attr("battery", "capacity", c.capacity);
      attr("battery", "temp", c.temp);
      attr("battery", "voltage_now", c.voltage);
      EXPECT_STREQ(pwr_status(), c.short_text);
      EXPECT_STREQ(pwr_long_status(), c.long_text);
    }
  });
}

// Readers take whatever the files hold: a status far longer than its
// buffer, a directory where a file should be, binary bytes.
TEST_F(PowerSupply, OddFilesReadSafely) {
  supply("battery", "Battery\n", {{"present", "1\n"}});
  // The text starts with "Discharging", so the oversized file must still read as not charging.
  fixture::write_file(CLASS + "battery/status", "Discharging" + std::string(1 << 20, 'z'));
  fixture::make_dirs(CLASS + "battery/capacity");
  // The explicit length is needed because the leading zero byte would otherwise end the string at
  // once, leaving an empty file.
  fixture::write_file(CLASS + "battery/temp", std::string("\x00\xff\x01", 3));
  fixture::write_file(CLASS + "battery/voltage_now", std::string(1 << 20, '9'));
  fixture::check_in_child([] {
    found_lines();
    EXPECT_EQ(is_charging(), 0);
    EXPECT_EQ(status_unknown(), 0);
    EXPECT_EQ(battery_capacity(), 0);
    EXPECT_EQ(battery_temp(), 0);
    // The endless nines are expected to stop at the largest 32-bit int: 2147483647 microvolts is
    // 2147.483647 V, which rounds to 2147.484.
    EXPECT_STREQ(pwr_status(), "CHGR=no, B=0%,0.0C,2147.484v");
  });
}

}  // namespace
