// File-name numbering, and the search for a name that is free.
#include "expose_engine.h"

#include <sys/stat.h>

std::optional<std::string> expose_next_filename(std::string_view name) {
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (name.empty() || !digit(name.back())) return std::nullopt;
    std::string next(name);
    // Add one to the run of digits at the end, from its last digit on.
    std::size_t i = next.size();
    while (i > 0 && digit(next[i - 1])) {
        --i;
        if (next[i] != '9') {
            ++next[i];
            return next;
        }
        next[i] = '0';
    }
    // Every digit of the run was a 9: the number grows by one digit.
    next.insert(i, 1, '1');
    return next;
}

bool expose_file_exists(const std::string& directory, const std::string& name) {
    struct stat st {};
    return ::lstat((directory + "/" + name).c_str(), &st) == 0;
}

std::optional<std::string> expose_free_filename(const std::string& directory,
                                                const std::string& name,
                                                std::vector<std::string>* skipped) {
    constexpr int MAX_TRIES = 100'000;
    std::string candidate = name;
    for (int i = 0; i < MAX_TRIES; ++i) {
        if (!expose_file_exists(directory, candidate)) return candidate;
        if (skipped) skipped->push_back(candidate);
        const std::optional<std::string> next = expose_next_filename(candidate);
        if (!next) return std::nullopt;
        candidate = *next;
    }
    return std::nullopt;
}

expose_target expose_choose_target(const std::string& directory, const std::string& name,
                                   bool auto_increment) {
    expose_target t;
    t.name = name;
    if (!expose_file_exists(directory, name)) return t;
    if (!auto_increment) {
        t.what = expose_target::action::ask;
        return t;
    }
    const std::optional<std::string> free = expose_free_filename(directory, name, &t.skipped);
    if (!free) {
        t.what = expose_target::action::stuck;
        return t;
    }
    t.what = expose_target::action::advanced;
    t.name = *free;
    return t;
}
