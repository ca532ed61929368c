// The image size is checked at Apply, wherever it came from (the form, a
// setup file, the start-up settings file): a size the controller or the
// image memory cannot hold is refused by name, and nothing reaches Y:1 or
// Y:2.
#include "setup_fixture.h"

#include <ostream>

namespace {

using namespace setuptest;
using namespace dspcmd;

using DimensionCheck = SetupApp;

const lines COLUMNS_RANGE = {"The number of columns (# of Cols)",
                             "must be a whole number from 1 to 4096."};
const lines ROWS_RANGE = {"The number of rows (# of Rows)",
                          "must be a whole number from 1 to 4096."};

lines too_big(const std::string& frame) {
    return {"A " + frame + " frame does not fit the image memory:",
            "# of Cols x # of Rows x 2 bytes must be at most 10240000,",
            "and at most 5120000 for a dual-image exposure."};
}

struct SizeCase {
    const char* name;
    const char* cols;
    const char* rows;
    lines notice;
};
void PrintTo(const SizeCase& c, std::ostream* os) {
    *os << c.name;
}

class BadSize : public SetupApp, public ::testing::WithParamInterface<SizeCase> {
  protected:
    enum class source { form, setup_file, settings_file };

    // The size as the source gives it, Dimensions ticked.
    void give(source from, const SizeCase& c) {
        init_setup_defaults(setup);
        reset_setup_panel(setup);
        const std::string text = std::string("velkor.setup.doDimensions:\ttrue\n") +
                                 "velkor.setup.ncols:\t" + c.cols + "\n" + "velkor.setup.nrows:\t" +
                                 c.rows + "\n";
        switch (from) {
        case source::form:
            tick(ip()->dimensions_select, true);
            type(ip()->ncols_text, c.cols);
            type(ip()->nrows_text, c.rows);
            break;
        case source::setup_file: {
            TempFile file(text, ".setup");
            load_setup_gfm_proc(ccd_obj->Gfm, "/tmp", file.path.substr(5).c_str());
            break;
        }
        case source::settings_file: {
            TempFile file(text, ".velkorrc");
            ASSERT_EQ(load_config_db(file.path.c_str()), 1);
            break;
        }
        }
    }
};

TEST_P(BadSize, RefusedAtApplyWithNothingSent) {
    const SizeCase& c = GetParam();
    for (source from : {source::form, source::setup_file, source::settings_file}) {
        SCOPED_TRACE(from == source::form         ? "form"
                     : from == source::setup_file ? "setup file"
                                                  : "settings file");
        give(from, c);
        log_mark = message_written();
        NoticeRecorder notices;
        apply();
        ASSERT_EQ(notices.notices.size(), 1u);
        EXPECT_EQ(notices.notices[0].lines, c.notice);
        EXPECT_EQ(notices.notices[0].owner, form());
        EXPECT_TRUE(trace().empty()) << "no WRM to Y:1 or Y:2";
        EXPECT_EQ(log(), "") << "no \"Dimensions set.\", no \"Setup complete.\"";
        EXPECT_EQ(get_setup_value(setup, CCD_SETUP_COMPLETE), 0);
        expect_idle();
    }
}

INSTANTIATE_TEST_SUITE_P(Setup, BadSize,
                         ::testing::Values(
                             // Beyond an int: once taken as a number that wrapped or saturated.
                             SizeCase{"ColumnsBeyondAnInt", "4294967297", "512", COLUMNS_RANGE},
                             SizeCase{"NegativeColumns", "-1024", "512", COLUMNS_RANGE},
                             SizeCase{"ZeroColumns", "0", "512", COLUMNS_RANGE},
                             SizeCase{"ColumnsBeyondTheLargestSide", "4097", "16", COLUMNS_RANGE},
                             // Once their leading digits, 640 and 1.
                             SizeCase{"ColumnsWithAWordAfter", "640 wide", "512", COLUMNS_RANGE},
                             SizeCase{"ColumnsWithAnExponent", "1e3", "512", COLUMNS_RANGE},
                             SizeCase{"RowsNotANumber", "512", "many", ROWS_RANGE},
                             SizeCase{"RowsBeyondAnInt", "512", "99999999999999999999999",
                                      ROWS_RANGE},
                             // Each side allowed, the frame too big for the image memory.
                             SizeCase{"LargestSquare", "4096", "4096", too_big("4096 x 4096")},
                             SizeCase{"OneRowTooMany", "4096", "1251", too_big("4096 x 1251")}),
                         [](const auto& info) { return std::string(info.param.name); });

// The largest frame the memory holds goes to the controller as it is; a
// bad value read from a file is named in the log as the file has it.
TEST_F(DimensionCheck, TheFullMemoryIsAllowedAndABadTextIsLogged) {
    tick(ip()->dimensions_select, true);
    type(ip()->ncols_text, "4096");
    type(ip()->nrows_text, "1250");
    apply();
    EXPECT_EQ(trace(), timing(WRM, {0x400001, 4096}, DON) + timing(WRM, {0x400002, 1250}, DON));
    EXPECT_EQ(log(), "**************\nStarting setup...\nSetting dimensions...\nDimensions "
                     "set.\nSetup complete.\n");

    log_mark = message_written();
    TempFile file("velkor.setup.ncols:\t4294967297\n", ".setup");
    load_setup_gfm_proc(ccd_obj->Gfm, "/tmp", file.path.substr(5).c_str());
    EXPECT_NE(log().find("velkor.setup.ncols: \"4294967297\" is not a whole number.\n"),
              std::string::npos)
        << log();
    EXPECT_EQ(setup->ncols, BAD_VALUE);
    EXPECT_EQ(ip()->ncols_text->text(), "invalid");
}

// The step itself refuses a size the check would (the INDI driver calls it
// without the form's check).
TEST_F(DimensionCheck, TheStepSendsNoSizeTheMemoryCannotHold) {
    EXPECT_EQ(setup_dimensions(dsp, 4096, 4096), DSP_ERROR);
    EXPECT_EQ(setup_dimensions(dsp, -1, 16), DSP_ERROR);
    EXPECT_TRUE(trace().empty());
    EXPECT_NE(log().find("Dimensions can not be set: a 4096 x 4096 frame needs 33554432 bytes"),
              std::string::npos)
        << log();
}

} // namespace
