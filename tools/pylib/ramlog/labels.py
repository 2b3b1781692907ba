"""The labels the program's failure lines start with ("-LABEL-\t..."), as
the test engine names its tests."""

ADDRESS_BUS_LABEL = "ramcheckAddressBus"
# The word tests, the thorough mode's among them: their fill and
# invert-fill reports have one form (lines.WORD_FAILURE), which the
# report's fast path takes.
WORD_LABELS = ("ddr_arithmatic_sequence_test", "ddr_specific_value_test", "ddr_random_value_test",
               "ddr_march_test", "ddr_background_test", "ddr_retention_test", "ddr_hammer_test")
# The word tests that write each word a value of its own (its index, a
# pseudo-random number): a word read back holding another word's intended
# value shows the two aliased. The others write one value to every word.
DISTINCT_VALUE_LABELS = ("ddr_arithmatic_sequence_test", "ddr_random_value_test")
# The table test: its copy reports name the table (lines.TABLE_FAILURE);
# initCRC checks its tables, reporting "-ddrTableTest-initCRC-" (lines.CHECKSUM).
TABLE_LABEL = "ddr_table_value_test"
CRC_LABEL = "initCRC"
# Every pattern test in the order a pass runs them: the four of every pass,
# then the thorough mode's two per slot, its retention test per cycle and the
# hammer test after it.
PATTERN_LABELS = WORD_LABELS[:3] + (TABLE_LABEL,) + WORD_LABELS[3:]
