// A private directory per test and readers for the raw 4-byte element files
// that the case writer produces.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

class CaseDir {
public:
    CaseDir() {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/quillore-case-XXXXXX";
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        if (mkdtemp(buffer.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed for " << pattern;
        path_ = buffer.data();
    }
    ~CaseDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    CaseDir(const CaseDir&) = delete;
    CaseDir& operator=(const CaseDir&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

inline std::vector<unsigned char> read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Decodes little-endian 4-byte elements explicitly, so the check does not
// lean on the host's byte order the way the writer might.
inline std::vector<uint32_t> read_words(const std::string& path) {
    const std::vector<unsigned char> bytes = read_bytes(path);
    std::vector<uint32_t> words(bytes.size() / 4);
    for (size_t i = 0; i < words.size(); ++i)
        words[i] = uint32_t{bytes[4 * i]} | uint32_t{bytes[4 * i + 1]} << 8 | uint32_t{bytes[4 * i + 2]} << 16 |
                   uint32_t{bytes[4 * i + 3]} << 24;
    return words;
}

inline std::vector<int32_t> read_int_file(const std::string& path) {
    const std::vector<uint32_t> words = read_words(path);
    std::vector<int32_t> values(words.size());
    for (size_t i = 0; i < words.size(); ++i) values[i] = static_cast<int32_t>(words[i]);
    return values;
}

inline std::vector<float> read_float_file(const std::string& path) {
    const std::vector<uint32_t> words = read_words(path);
    std::vector<float> values(words.size());
    if (!words.empty()) std::memcpy(values.data(), words.data(), words.size() * 4);
    return values;
}
