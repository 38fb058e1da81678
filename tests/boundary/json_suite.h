// The files of the JSON conformance suite under <shared data>/json-suite/,
// as the C interface sees them.
#pragma once

#include <dirent.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support.h"

namespace netfeat_test {

struct SuiteFile {
    std::string name;
    char verdict;      // 'y' must parse, 'n' must fail, 'i' either
    std::string text;  // the bytes up to the first NUL: all a NUL-terminated text holds
};

// Files whose text up to the first NUL is a different case than the whole file.
inline char verdict_of_c_text(const std::string& name) {
    // "123" then a NUL: the NUL ends the text, and 123 is a document.
    if (name == "n_multidigit_number_then_00.json")
        return 'y';
    return name[0];
}

// Every file of the suite, in name order; empty when the data is not there.
inline std::vector<SuiteFile> json_suite_files() {
    std::vector<SuiteFile> files;
    const std::string data = shared_data_dir();
    if (data.empty())
        return files;
    const std::string dir = data + "/json-suite/";
    DIR* d = opendir(dir.c_str());
    if (d == nullptr)
        return files;
    while (const dirent* entry = readdir(d)) {
        const std::string name = entry->d_name;
        if (name.size() < 7 || name.substr(name.size() - 5) != ".json" ||
            (name[0] != 'y' && name[0] != 'n' && name[0] != 'i') || name[1] != '_')
            continue;
        const std::string bytes = read_file(dir + name);
        files.push_back({name, verdict_of_c_text(name), std::string(bytes.c_str())});
    }
    closedir(d);
    std::sort(files.begin(), files.end(),
              [](const SuiteFile& a, const SuiteFile& b) { return a.name < b.name; });
    return files;
}

}  // namespace netfeat_test
