#pragma once

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

// The whole file at `path` into `text`; false with "PATH: reason" in `error` (a folder
// fails too, with EISDIR).
inline bool readWholeFile(const std::string& path, std::string& text, std::string& error) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file != nullptr) {
        char chunk[65536];
        for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, file)) > 0;)
            text.append(chunk, got);
    }
    if (file == nullptr || std::ferror(file)) {
        error = path + ": " + std::strerror(errno);
        if (file != nullptr) std::fclose(file);
        return false;
    }
    std::fclose(file);
    return true;
}
