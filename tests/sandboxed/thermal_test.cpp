// Thermal zones, core count and CPU status against fixture files at the
// device's own paths.
#include "device/thermal.h"

#include <gtest/gtest.h>

#include <string>

#include "core/run_state.h"
#include "fixture.h"

namespace {

const std::string ZONES = "/sys/devices/virtual/thermal";
const std::string CPU = "/sys/devices/system/cpu";

// Replaces the zone's value if it already exists, so one zone can serve a whole table of cases.
void zone(int i, const std::string& value) {
  fixture::write_file(ZONES + "/thermal_zone" + std::to_string(i) + "/temp", value);
}

class Thermal : public testing::Test {
 protected:
  void SetUp() override {
    // Takes away the thermal zones and the CPU files together, as both live under this directory.
    fixture::remove_tree("/sys/devices");
    fixture::remove_tree("/sys/ram");
    test_status = TEST_STATUS_INITIAL;
    num_cores = 4;
  }
};

// Declared first: gtest runs a file's tests in order, and every scan refreshes
// the text.
TEST_F(Thermal, CpuStatusEmptyBeforeFirstRead) { EXPECT_STREQ(cpu_status(0), ""); }

// Values from -200 to 200 are taken as degrees, all others as millidegrees and divided with the
// fraction dropped: 200 stays 200, 201 becomes 0 and 1500 becomes 1. Text without a number reads
// as 0, while a missing zone gives TEMP_ABSENT.
TEST_F(Thermal, ZoneValuesInDegreesOrMillidegrees) {
  struct {
    const char* text;
    int degrees;
  } cases[] = {{"45000\n", 45},   {"38\n", 38},   {"200", 200}, {"201", 0}, {"-250", 0},    {"1500", 1},
               {"999000\n", 999}, {"-200", -200}, {"", 0},      {"abc", 0}, {"-45000", -45}};
  for (const auto& c : cases) {
    zone(2, c.text);
    EXPECT_EQ(read_temp(2), c.degrees) << c.text;
  }
  EXPECT_EQ(read_temp(15), TEMP_ABSENT);  // no such zone
}

TEST_F(Thermal, ScanKeepsExtremesFirstZoneWinsTies) {
  zone(1, "30000");
  zone(3, "41");
  // The same 41 degrees as zone 3 in the other unit. The lower zone number keeps the record.
  zone(5, "41000");
  // If this 999 counted as a reading, it would become the maximum instead of 41.
  zone(7, "999000");  // reads as absent
  zone(9, "25");
  scan_temps();
  EXPECT_EQ(sensor_temps[0], TEMP_ABSENT);
  EXPECT_EQ(sensor_temps[1], 30);
  EXPECT_EQ(sensor_temps[7], TEMP_ABSENT);
  EXPECT_EQ(test_status.scan_max_temp, 41);
  EXPECT_EQ(test_status.scan_max_sensor, 3);
  EXPECT_EQ(test_status.scan_min_temp, 25);
  EXPECT_EQ(test_status.scan_min_sensor, 9);
  EXPECT_EQ(test_status.overall_max_sensor, 3);
  EXPECT_EQ(test_status.overall_min_sensor, 9);

  // A later, cooler scan: the overall extremes keep their records and a tie
  // with the earlier scan does not move them.
  fixture::remove_tree(ZONES);
  // Equals the overall maximum, so this scan's maximum moves to zone 4 while the overall record
  // stays with zone 3. The 28 below is this scan's minimum but does not beat the overall 25.
  zone(4, "41");
  zone(6, "28");
  scan_temps();
  EXPECT_EQ(test_status.scan_max_sensor, 4);
  EXPECT_EQ(test_status.scan_min_sensor, 6);
  EXPECT_EQ(test_status.overall_max_temp, 41);
  EXPECT_EQ(test_status.overall_max_sensor, 3);
  EXPECT_EQ(test_status.overall_min_temp, 25);
  EXPECT_EQ(test_status.overall_min_sensor, 9);
}

TEST_F(Thermal, ScanWithoutReadableZones) {
  // Values that differ from each other, so the checks can tell that a scan without readings leaves
  // the sensor numbers alone. Only the scan temperatures go back to their starting values, 99 and
  // -99, and that 99 must not replace the overall minimum of 20.
  test_status.scan_min_sensor = 4;
  test_status.scan_max_sensor = 6;
  test_status.overall_min_temp = 20;
  test_status.overall_min_sensor = 2;
  scan_temps();
  for (int t : sensor_temps) EXPECT_EQ(t, TEMP_ABSENT);
  EXPECT_EQ(test_status.scan_min_temp, 99);
  EXPECT_EQ(test_status.scan_max_temp, -99);
  EXPECT_EQ(test_status.scan_min_sensor, 4);
  EXPECT_EQ(test_status.scan_max_sensor, 6);
  EXPECT_EQ(test_status.overall_min_temp, 20);
  EXPECT_EQ(test_status.overall_min_sensor, 2);
  EXPECT_EQ(test_status.overall_max_temp, -99);
}

TEST_F(Thermal, HotZonesLeaveTheMinimumAt99) {
  // 120 degrees is never below the starting minimum of 99, so no zone takes the minimum and its
  // sensor number stays 0.
  for (int i = 0; i < 16; ++i) zone(i, "120000");
  scan_temps();
  EXPECT_EQ(test_status.scan_min_temp, 99);
  EXPECT_EQ(test_status.overall_min_temp, 99);
  EXPECT_EQ(test_status.scan_min_sensor, 0);
  EXPECT_EQ(test_status.scan_max_temp, 120);
}

// The count is the last core number plus one, but only for a list that starts at 0: "0-3" gives 4
// and "1-3" gives 1. Malformed, empty or missing text gives 1, and a number too large for int ends
// at 2147483647 instead of wrapping.
TEST_F(Thermal, CoreCountFromPresentList) {
  struct {
    const char* text;
    int cores;
  } cases[] = {{"0-3\n", 4}, {"0\n", 1}, {"0-7", 8}, {"0-11\n", 12}, {"1-3", 1},
               {"", 1},      {"0-", 1},  {"0-x", 1}, {"0--5", 1},    {"0-99999999999", 2147483647}};
  for (const auto& c : cases) {
    fixture::write_file(CPU + "/present", c.text);
    EXPECT_EQ(count_cores(), c.cores) << c.text;
  }
  fixture::remove_tree(CPU + "/present");
  EXPECT_EQ(count_cores(), 1);
}

TEST_F(Thermal, CpuStatusLine) {
  fixture::write_file(CPU + "/online", "0-7\n");
  fixture::write_file(CPU + "/cpu0/cpufreq/scaling_cur_freq", "1190400\n");
  // 1958400 kHz rounds to 2.0Ghz. This second clock is shown with eight cores but not with four.
  fixture::write_file(CPU + "/cpu4/cpufreq/scaling_cur_freq", "1958400\n");
  fixture::write_file(CPU + "/cpu0/cpufreq/scaling_governor", "interactive\n");
  num_cores = 8;
  EXPECT_STREQ(cpu_status(1), "ON:0-7, 1.2Ghz:2.0Ghz, inter");
  num_cores = 4;
  fixture::write_file(CPU + "/online", "0-3\n");
  // An argument of 0 returns the stored text without reading, so neither the new online list nor
  // the new core count shows yet.
  EXPECT_STREQ(cpu_status(0), "ON:0-7, 1.2Ghz:2.0Ghz, inter");  // last read kept
  EXPECT_STREQ(cpu_status(1), "ON:0-3, 1.2Ghz, inter");
  fixture::remove_tree(CPU);
  // Unreadable files leave their fields empty or at 0.0 and do not bring back the previous text.
  EXPECT_STREQ(cpu_status(1), "ON:, 0.0Ghz, ");
}

TEST_F(Thermal, RamInfoCutAtNewline) {
  char buf[128];
  // With no file the buffer must still be terminated, as it starts out uninitialised.
  read_ram_info(buf, sizeof buf);
  EXPECT_STREQ(buf, "");
  fixture::write_file("/sys/ram/info", "LPDDR4 3GB\nrank 2\n");
  read_ram_info(buf, sizeof buf);
  EXPECT_STREQ(buf, "LPDDR4 3GB");
}

}  // namespace
