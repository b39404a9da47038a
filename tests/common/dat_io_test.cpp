/*
 * Tests the raw binary readers and writers of dat_io by checking exactly what they print on stdout
 * and which bytes they leave in memory or on disk. One table of read cases drives both
 * import_float_data and import_int_data through a single parameterised test. Each reader fills a
 * destination that is prefilled with a marker word, so any element written past what the reader
 * may fill shows up. The export tests cover replacing versus appending, truncation at count zero,
 * and the failure paths: an unopenable path, a negative count, and a short write to /dev/full.
 */
#include "dat_io.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "scratch_dir.h"

namespace {

using Word = uint32_t;
// Prefills every destination element; an element that still holds this word was not written by the
// reader.
constexpr Word kUntouched = 0xA5A5A5A5u;

// 1.0f, a quiet NaN with payload, a signalling NaN, the smallest denormal,
// -0.0f and all-ones (int -1, a NaN as float): all must arrive bit for bit.
const std::vector<Word> kWords = {0x3F800000u, 0x7FC00001u, 0x7F800001u, 0x00000001u, 0x80000000u, 0xFFFFFFFFu};

// Builds a file image of the first n test words followed by extra_bytes filler bytes, which form a
// trailing partial element when fewer than four. E.g. words(2, 1) is 9 bytes: two whole elements
// and one stray byte.
std::vector<uint8_t> words(size_t n, size_t extra_bytes = 0) {
    std::vector<uint8_t> bytes = bytes_of(std::vector<Word>(kWords.begin(), kWords.begin() + n));
    bytes.insert(bytes.end(), extra_bytes, 0x5A);
    return bytes;
}

// "@" in an expected console text stands for the file's path.
std::string with_path(std::string text, const std::string& path) {
    // Each search resumes after the inserted path, so an "@" inside the path itself is not
    // replaced again.
    for (size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at + path.size()))
        text.replace(at, 1, path);
    return text;
}

struct ReadCase {
    const char* name;
    std::optional<std::vector<uint8_t>> file;  // nullopt: no such file
    int count;
    // Expected stdout, with "@" standing for the path.
    const char* console;
    // The whole destination afterwards; nullopt where the bytes of a trailing
    // partial element may legitimately have been overwritten.
    std::vector<std::optional<Word>> destination;
};

void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

// U marks an element that must still hold the marker; kAny marks one the check skips.
const std::optional<Word> U = kUntouched;
const std::optional<Word> kAny = std::nullopt;

// Destinations reach past the elements each reader may fill, so a stray write changes a U slot.
// The announced size is count times 4 printed as a wide integer: INT_MIN gives -8589934592, and
// 600000000 gives 2400000000.
const ReadCase kReadCases[] = {
    {"KeepsEveryBitPattern", words(6), 6, "Reading data from file @ (size: 24 bytes)...\nClosing file @...\n",
     {kWords[0], kWords[1], kWords[2], kWords[3], kWords[4], kWords[5], U}},
    {"MissingFileEndsWithPeriodOnNextLine", std::nullopt, 1,
     "Reading data from file @ (size: 4 bytes)...\nError: Could not open file: @\n.", {U, U}},
    {"EmptyFileReportsShortReadThenCloses", words(0), 1,
     "Reading data from file @ (size: 4 bytes)...\nError: Only read 0 of 1 data elements.Closing file @...\n",
     {U, U}},
    {"ShortFileFillsOnlyCompleteElements", words(2, 1), 4,
     "Reading data from file @ (size: 16 bytes)...\nError: Only read 2 of 4 data elements.Closing file @...\n",
     {kWords[0], kWords[1], kAny, U, U}},
    {"TrailingPartialElementIgnored", words(2, 2), 2, "Reading data from file @ (size: 8 bytes)...\nClosing file @...\n",
     {kWords[0], kWords[1], U}},
    {"LongerFileReadOnlyAsFarAsCount", words(5), 3, "Reading data from file @ (size: 12 bytes)...\nClosing file @...\n",
     {kWords[0], kWords[1], kWords[2], U}},
    {"CountZeroStillOpensAndCloses", words(2), 0, "Reading data from file @ (size: 0 bytes)...\nClosing file @...\n",
     {U}},
    {"CountZeroMissingFileStillReported", std::nullopt, 0,
     "Reading data from file @ (size: 0 bytes)...\nError: Could not open file: @\n.", {U}},
    {"NegativeCountRefusedBeforeOpening", words(2), -1,
     "Reading data from file @ (size: -4 bytes)...\nError: Negative element count -1 for file @.\n", {U, U}},
    {"MostNegativeCountAnnouncedWithoutOverflow", words(2), INT_MIN,
     "Reading data from file @ (size: -8589934592 bytes)...\nError: Negative element count -2147483648 for file @.\n",
     {U}},
    // 2.4e9 bytes does not fit the int the size is normally printed as.
    {"HugeCountAnnouncedWithoutOverflow", std::nullopt, 600000000,
     "Reading data from file @ (size: 2400000000 bytes)...\nError: Could not open file: @\n.", {U}},
};

class ReaderTest : public testing::TestWithParam<ReadCase> {
protected:
    ScratchDir dir_;
};

// Both readers are the same byte copy into differently typed storage; every
// case holds for each of them.
TEST_P(ReaderTest, ConsoleAndDestinationMatch) {
    const ReadCase& c = GetParam();
    const std::string path = dir_.file("input.dat");
    // With no file image nothing is written, so the reader takes its open-failure path.
    if (c.file) write_bytes(path, *c.file);
    const std::string expected_console = with_path(c.console, path);

    auto check = [&](const char* reader, const std::vector<Word>& after, const std::string& console) {
        SCOPED_TRACE(reader);
        EXPECT_EQ(console, expected_console);
        // An ASSERT inside the lambda returns only from the lambda, so the second reader is still
        // run and checked.
        ASSERT_EQ(after.size(), c.destination.size());
        for (size_t i = 0; i < after.size(); ++i)
            if (c.destination[i]) {
                EXPECT_EQ(after[i], *c.destination[i]) << "element " << i;
            }
    };

    {
        std::vector<float> destination(c.destination.size());
        const std::vector<Word> fill(destination.size(), kUntouched);
        // The marker is copied in as bits; assigning it as a number would convert the value and
        // not keep the pattern.
        std::memcpy(destination.data(), fill.data(), fill.size() * sizeof(Word));
        const std::string console = stdout_of([&] { import_float_data(path.c_str(), destination.data(), c.count); });
        std::vector<Word> after(destination.size());
        // Copied back as words so NaN payloads and -0.0f compare bit for bit, not by float
        // equality, under which NaN never matches.
        std::memcpy(after.data(), destination.data(), after.size() * sizeof(Word));
        check("import_float_data", after, console);
    }
    {
        std::vector<int> destination(c.destination.size(), static_cast<int>(kUntouched));
        const std::string console = stdout_of([&] { import_int_data(path.c_str(), destination.data(), c.count); });
        // Each int converts to Word modulo 2^32, so the int -1 read from the file compares equal
        // to 0xFFFFFFFF.
        check("import_int_data", std::vector<Word>(destination.begin(), destination.end()), console);
    }
}

// Names each instance after its case, so a failure points at a row of kReadCases.
INSTANTIATE_TEST_SUITE_P(Cases, ReaderTest, testing::ValuesIn(kReadCases),
                         [](const testing::TestParamInfo<ReadCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------

class ExportTest : public testing::Test {
protected:
    ScratchDir dir_;
    // Initialised after dir_ because members initialise in declaration order and the path comes
    // from dir_.
    std::string path_ = dir_.file("out.dat");
};

TEST_F(ExportTest, ExportReplacesFileAndAnnouncesIt) {
    const std::vector<float> first = {1.0f, 2.0f, 3.0f};
    const std::vector<float> second = {-4.5f, 1e-40f};
    // The first call's output is discarded; the file afterwards holds only the second data,
    // showing that export replaces the file rather than appending to it.
    stdout_of([&] { export_float_data_file(path_.c_str(), first.data(), 3); });
    const std::string console = stdout_of([&] { export_float_data_file(path_.c_str(), second.data(), 2); });

    // Two floats announce 8 bytes.
    EXPECT_EQ(console, with_path("Writing data to file @ (size: 8 bytes)...\nClosing file @...\n", path_));
    EXPECT_EQ(read_bytes(path_), bytes_of(second));
}

TEST_F(ExportTest, SilentExportAppendsWithoutConsoleOutput) {
    const std::vector<float> first = {1.0f, 2.0f, 3.0f};
    const std::vector<float> second = {-4.5f, 1e-40f};
    const std::string console = stdout_of([&] {
        export_float_data_file_silent(path_.c_str(), first.data(), 3);
        // Both calls go to the same path; the file ends with the two frames in call order.
        export_float_data_file_silent(path_.c_str(), second.data(), 2);
    });

    EXPECT_EQ(console, "");
    EXPECT_EQ(floats_of(read_bytes(path_)), (std::vector<float>{1.0f, 2.0f, 3.0f, -4.5f, 1e-40f}));
}

TEST_F(ExportTest, CountZeroTruncatesExistingFile) {
    write_bytes(path_, words(3));
    // A valid pointer goes in even with count zero, so only the count decides that nothing is
    // written.
    const float unused = 0.0f;
    const std::string console = stdout_of([&] { export_float_data_file(path_.c_str(), &unused, 0); });

    EXPECT_EQ(console, with_path("Writing data to file @ (size: 0 bytes)...\nClosing file @...\n", path_));
    // The file remains but is empty: truncated, not removed.
    EXPECT_TRUE(file_exists(path_));
    EXPECT_TRUE(read_bytes(path_).empty());
}

// The two writers differ only in announcing (and closing) on the console.
struct WriterCase {
    const char* name;
    // Both exporters share this signature, so one table holds them.
    void (*writer)(const char*, const float*, int);
    bool announces;
};

void PrintTo(const WriterCase& c, std::ostream* os) { *os << c.name; }

const WriterCase kWriters[] = {
    {"Export", &export_float_data_file, true},
    {"ExportSilent", &export_float_data_file_silent, false},
};

class WriterFailureTest : public testing::TestWithParam<WriterCase> {
protected:
    ScratchDir dir_;
    // Two floats, hence 8 bytes in the announcements below.
    const std::vector<float> data_ = {1.0f, 2.0f};
};

TEST_P(WriterFailureTest, UnopenablePathReportedAndNothingCreated) {
    // The parent directory is never created, so the open fails.
    const std::string path = dir_.file("missing-dir/out.dat");
    const std::string console = stdout_of([&] { GetParam().writer(path.c_str(), data_.data(), 2); });

    const std::string announcement = GetParam().announces ? "Writing data to file @ (size: 8 bytes)...\n" : "";
    // The open error ends with a newline and then a lone period, as in the reader cases.
    EXPECT_EQ(console, with_path(announcement + "Error: Could not open file: @\n.", path));
    EXPECT_FALSE(file_exists(path));
}

TEST_P(WriterFailureTest, NegativeCountRefusedBeforeOpening) {
    const std::string path = dir_.file("out.dat");
    const std::string console = stdout_of([&] { GetParam().writer(path.c_str(), data_.data(), -3); });

    // -3 elements of 4 bytes each are announced as -12 before the refusal.
    const std::string announcement = GetParam().announces ? "Writing data to file @ (size: -12 bytes)...\n" : "";
    EXPECT_EQ(console, with_path(announcement + "Error: Negative element count -3 for file @.\n", path));
    EXPECT_FALSE(file_exists(path));
}

// More than a stdio buffer's worth, so fwrite itself meets the full device.
TEST_P(WriterFailureTest, ShortWriteReportedOnSameLineAsClose) {
    if (!file_exists("/dev/full")) GTEST_SKIP() << "no /dev/full on this system";
    // 8192 floats are 32768 bytes, the size in the announcement.
    const std::vector<float> big(8192, 1.0f);
    const std::string console = stdout_of([&] { GetParam().writer("/dev/full", big.data(), 8192); });

    const std::string announcement =
        GetParam().announces ? "Writing data to file /dev/full \\(size: 32768 bytes\\)\\.\\.\\.\n" : "";
    const std::string closing = GetParam().announces ? "Closing file /dev/full\\.\\.\\.\n" : "";
    // regex_match must cover the whole output. The count written varies, hence [0-9]+. The error
    // has no newline, so the closing line follows it directly.
    EXPECT_TRUE(std::regex_match(console, std::regex(announcement + "Error: Only wrote [0-9]+ of 8192 data elements\\." + closing)))
        << console;
}

// Instances are named Export and ExportSilent after the table rows.
INSTANTIATE_TEST_SUITE_P(Writers, WriterFailureTest, testing::ValuesIn(kWriters),
                         [](const testing::TestParamInfo<WriterCase>& info) { return std::string(info.param.name); });

}  // namespace
