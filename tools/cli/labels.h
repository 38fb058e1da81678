// The detector's labels for 'netfeat tag': one label per line, or one JSON
// array, read as a stream so that any number of labels fits in memory.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace nfcli {

class LabelReader {
  public:
    // `fd` is read from its start; it stays open (the caller owns it).
    // `strict`: a label must be a whole number of 32 bits (1, -1, -1.0,
    // -1e0, ...), handed on as a plain integer; otherwise any JSON number
    // or boolean goes to the library as written.
    LabelReader(int fd, std::string name, bool strict = true);
    ~LabelReader();
    LabelReader(const LabelReader&) = delete;
    LabelReader& operator=(const LabelReader&) = delete;

    // The next label as JSON text (a number or a boolean); false after the
    // last. Throws Fatal naming the file and line of a bad label.
    bool next(std::string& label);

  private:
    int get();  // next byte or EOF
    void bad(const std::string& what) const;
    bool next_line_label(std::string& label);
    bool next_array_label(std::string& label);
    void check(std::string& token) const;

    std::FILE* file_ = nullptr;
    std::string name_;
    std::uint64_t line_ = 1;
    bool strict_ = true;
    bool started_ = false;
    bool array_ = false;
    bool done_ = false;
    std::uint64_t index_ = 0;
};

// The labels file as a descriptor that can be read twice: a regular file
// is opened; standard input ("-"), pipes, FIFOs and devices are copied to
// a temporary file first.
int open_label_file(const std::string& path);

}  // namespace nfcli
