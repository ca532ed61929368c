// Fuzzes the settings-file reader. The first input line names a resource
// type; the rest is read as a settings file. Checks the counts against the
// lists, and that the records written for the type read back the same.
#include "mydb.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

bool ieq_prefix(std::string_view name, std::string_view pattern) {
    if (pattern.size() > name.size()) return false;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(name[i])) !=
            std::tolower(static_cast<unsigned char>(pattern[i])))
            return false;
    }
    return true;
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Records held for the resource list, in list order.
Pairs resource_pairs(const MYDB_OBJ* db) {
    Pairs out;
    for (auto* r = db->resource_records; r; r = r->next_in_resource)
        out.emplace_back(r->name, r->value);
    return out;
}

int file_fd() {
    static int fd = memfd_create("fuzz_mydb", 0);
    return fd;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::size_t nl = input.find('\n');
    std::string type(input.substr(0, nl == std::string_view::npos ? input.size() : nl));
    std::string_view body =
        nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1);
    if (type.find('\0') != std::string::npos) return 0;

    mydb_opaque db = mydb_create();
    check(db != nullptr);
    if (!body.empty()) {
        std::FILE* fp = fmemopen(const_cast<char*>(body.data()), body.size(), "r");
        check(fp != nullptr);
        check(mydb_read_stream(db, fp) == 1);
        std::fclose(fp);
    }
    // A lookup before any type is set must be safe too.
    (void)mydb_get(db, MYDB_RESOURCE, type);

    int count = 0;
    for (auto* r = db->records.get(); r; r = r->next.get()) {
        ++count;
        check(!r->name.empty() && r->name.find(':') == std::string::npos);
        check(!r->value.empty() && r->value.front() != ' ' && r->value.front() != '\t');
        check(r->name.size() < 254 && r->value.size() < 254);
    }
    check(count == db->total_records);

    mydb_set(db, MYDB_RESOURCE_TYPE, type.c_str());
    Pairs listed = resource_pairs(db);
    check(static_cast<int>(listed.size()) == db->limit_records);
    for (const auto& [name, value] : listed) {
        check(ieq_prefix(name, type));
        (void)mydb_get(db, MYDB_RESOURCE, name.substr(std::min(name.size(), type.size() + 1)));
    }

    // Write the type and read it back: every written line fits one piece
    // when name and value are short enough, and comes back unchanged.
    int fd = file_fd();
    check(fd >= 0);
    std::string path = "/proc/self/fd/" + std::to_string(fd);
    if (mydb_write(db, {{MYDB_FILENAME, path.c_str()}}) == 0) {
        mydb_opaque back = mydb_create();
        check(mydb_open(back, path.c_str()) == 1);
        Pairs written;
        bool overlong = false;
        for (auto* r = db->records.get(); r; r = r->next.get()) {
            bool for_type =
                type.empty() || (ieq_prefix(r->name, type) && r->name.size() > type.size() &&
                                 r->name[type.size()] == '.');
            if (!for_type) continue;
            written.emplace_back(r->name, r->value);
            overlong |= r->name.size() + r->value.size() + 3 > 254;
        }
        if (!overlong) {
            // Read back newest first: the reverse of the order written.
            check(static_cast<int>(written.size()) == back->total_records);
            check(back->bad_records == 0);
            std::size_t i = written.size();
            for (auto* r = back->records.get(); r; r = r->next.get()) {
                --i;
                check(r->name == written[i].first && r->value == written[i].second);
            }
        }
        mydb_destroy(back);
    }

    // Changes by name, then the same again after a free.
    mydb_set(db, MYDB_RESOURCE, "ncols", "256");
    check(mydb_get(db, MYDB_RESOURCE, "ncols") != nullptr);
    mydb_free(db);
    check(db->records == nullptr && db->total_records == 0);
    mydb_destroy(db);
    return 0;
}
