// Fuzzes the observing-script reader: any text is accepted or refused with
// a line and column inside it, never read past its end. The first input
// line is a setup file the script's "setup" lines read; the rest is the
// script. The file system is a fake: nothing is touched.
#include "script.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

class fake_files final : public script_files {
  public:
    explicit fake_files(std::string setup) : setup_(std::move(setup)) {}
    std::string home() const override { return "/home/observer"; }
    std::optional<std::string> read(const std::string& path, std::string& why) const override {
        if (path.ends_with(".setup")) return setup_;
        why = "No such file or directory";
        return std::nullopt;
    }
    bool readable(const std::string& path) const override { return path.ends_with(".lod"); }
    std::string unwritable(const std::string& directory) const override {
        return directory.find("ro") != std::string::npos ? "Read-only file system" : "";
    }
    bool exists(const std::string& directory, const std::string& name) const override {
        return name.ends_with("9");
    }
    std::vector<int> frames_saved(const std::string&, const std::string&, int) const override {
        return {1, 2};
    }

  private:
    std::string setup_;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t nl = input.find('\n');
    const std::string setup(input.substr(0, nl == std::string_view::npos ? 0 : nl));
    const std::string_view text = nl == std::string_view::npos ? input : input.substr(nl + 1);
    const fake_files files(setup);
    for (const int from : {1, 3}) {
        const script_parse_result r =
            script_parse(text, "/nights/night.vks", files, script_start{from}, "/data");
        if (r.ok()) {
            (void)script_make_plan(*r.parsed);
            continue;
        }
        // A refusal points into the text (line 0 only for the file itself).
        check(r.refusal.line >= 0 && r.refusal.column >= 0);
        check(!r.refusal.reason.empty());
        check(r.refusal.text().starts_with("night.vks:"));
        check(script_check(text, "/nights/night.vks", files, script_start{from}, "/data") ==
              r.refusal.text());
    }
    return 0;
}
