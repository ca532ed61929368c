// The shared file chooser: regex filter on the listing and on typed names,
// mode labels, callback arguments and closing on 0.
#include "gfm.h"
#include "velkor_test.h"

#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QLineEdit>
#include <QPushButton>
#include <QSortFilterProxyModel>
#include <QTemporaryDir>

#include <fstream>
#include <gtest/gtest.h>
#include <memory>

namespace {

// Drives a file chooser through its C-style calls and checks what it lists, how its action button
// is labelled and what its callback receives. A test activates the chooser with a regex, a
// callback and a mode, then picks a name with gfm_choose or by typing into the dialog.
// record_choice copies directory and file into the globals here and answers with callback_result,
// so a test sets that before choosing. The globals keep their values between tests; clear got_file
// before checking that a refused name never reached the callback.
std::string got_dir, got_file;
int callback_result = 0;
int record_choice(gfm_popup_objects*, const char* dir, const char* file) {
    got_dir = dir;
    got_file = file;
    return callback_result;
}

struct Chooser : ::testing::Test {
    QTemporaryDir dir;
    // Declared before the record, so it is destroyed after it: the dialog still exists while the
    // record is freed.
    QWidget owner;
    // The record is the test's; its dialog belongs to `owner`.
    std::unique_ptr<gfm_popup_objects> chooser{gfm_initialize(nullptr, &owner, "Load")};
    gfm_popup_objects* g = chooser.get();
    void SetUp() override {
        // "b.setup.bak" contains ".setup" without ending in it, so a filter that ignored the
        // closing $ would list two names instead of one.
        for (const char* f : {"a.setup", "b.setup.bak", "tim.lod", "notes.txt"})
            std::ofstream(dir.filePath(f).toStdString()) << "x\n";
        g->popup->setDirectory(dir.path());
    }
    // The names the dialog lists (the file system model loads them in the
    // background, so look again until they are there).
    QStringList listed(int expected) {
        QStringList names;
        wait_until(std::function<bool()>([&] {
            auto* proxy = qobject_cast<QSortFilterProxyModel*>(g->popup->proxyModel());
            auto* fs = qobject_cast<QFileSystemModel*>(proxy->sourceModel());
            QModelIndex root = proxy->mapFromSource(fs->index(dir.path()));
            // The lambda runs once per look; without clearing, names from an earlier look would be
            // counted again.
            names.clear();
            for (int i = 0; root.isValid() && i < proxy->rowCount(root); ++i)
                names << proxy->index(i, 0, root).data().toString();
            return names.size() == expected;
        }));
        // Sorted here so that the expected lists don't depend on the dialog's own order.
        names.sort();
        return names;
    }
};

TEST_F(Chooser, RegexFiltersTheListingAndTheModeSetsTheButton) {
    gfm_set_title(g, "Load Setup");
    gfm_activate(g, nullptr, "^.*\\.setup$", nullptr, record_choice, nullptr, GFM_LOAD);
    EXPECT_EQ(g->popup->windowTitle(), "Load Setup");
    EXPECT_EQ(g->popup->labelText(QFileDialog::Accept), "Load");
    EXPECT_FALSE(g->popup->isModal());
    EXPECT_EQ(listed(1), QStringList{"a.setup"});

    // The same open chooser is activated again; the new pattern and label must replace the old
    // ones.
    gfm_activate(g, nullptr, "^.*\\.lod$", nullptr, record_choice, nullptr, GFM_SET_FILENAME);
    EXPECT_EQ(g->popup->labelText(QFileDialog::Accept), "Set Filename");
    EXPECT_EQ(listed(1), QStringList{"tim.lod"});

    gfm_activate(g, nullptr, "", nullptr, record_choice, nullptr, GFM_SAVE);
    EXPECT_EQ(g->popup->labelText(QFileDialog::Accept), "Save");
    EXPECT_EQ(listed(4), (QStringList{"a.setup", "b.setup.bak", "notes.txt", "tim.lod"}));
}

TEST_F(Chooser, TypedNameIsCheckedAndCallbackGetsDirectoryAndFile) {
    gfm_activate(g, nullptr, "^.*\\.setup$", nullptr, record_choice, nullptr, GFM_SAVE);
    {
        NoticeRecorder rec;
        got_file.clear();
        // A refused name returns -1 with one notice, and the callback isn't called.
        EXPECT_EQ(gfm_choose(g, dir.filePath("night.txt").toStdString()), -1);
        EXPECT_EQ(got_file, "");
        EXPECT_EQ(rec.notices.size(), 1u);
    }
    callback_result = 1; // stays open
    // The callback's own value comes back. The file doesn't exist on disk, which is no obstacle
    // when saving.
    EXPECT_EQ(gfm_choose(g, dir.filePath("night.setup").toStdString()), 1);
    EXPECT_EQ(got_dir, QDir(dir.path()).absolutePath().toStdString());
    EXPECT_EQ(got_file, "night.setup");
    EXPECT_TRUE(g->popup->isVisible());
    callback_result = 0; // closes
    EXPECT_EQ(gfm_choose(g, dir.filePath("night.setup").toStdString()), 0);
    EXPECT_FALSE(g->popup->isVisible());
}

// What the observer does: types a name into the dialog and presses the
// action button.
TEST_F(Chooser, NameTypedIntoTheDialogGoesThroughTheFilter) {
    gfm_activate(g, nullptr, "^.*\\.setup$", nullptr, record_choice, nullptr, GFM_SAVE);
    // These are the object names inside Qt's own file dialog; a native platform dialog has no such
    // widgets to find.
    auto* name = g->popup->findChild<QLineEdit*>("fileNameEdit");
    auto* box = g->popup->findChild<QDialogButtonBox*>("buttonBox");
    ASSERT_TRUE(name && box);
    QPushButton* action = nullptr;
    for (QAbstractButton* b : box->buttons())
        if (b->text() == "Save") action = qobject_cast<QPushButton*>(b);
    ASSERT_NE(action, nullptr);
    callback_result = 0;
    {
        NoticeRecorder rec;
        got_file.clear();
        name->setText("night.txt");
        action->click();
        EXPECT_EQ(got_file, "");
        EXPECT_EQ(rec.notices.size(), 1u);
        EXPECT_TRUE(g->popup->isVisible());
    }
    name->setText("night.setup");
    action->click();
    EXPECT_EQ(got_file, "night.setup");
    EXPECT_EQ(got_dir, QDir(dir.path()).absolutePath().toStdString());
    EXPECT_FALSE(g->popup->isVisible());
}

TEST_F(Chooser, LoadRefusesAMissingFile) {
    // The empty pattern filters nothing out, so the refusal below comes from the missing file
    // alone.
    gfm_activate(g, nullptr, "", nullptr, record_choice, nullptr, GFM_LOAD);
    NoticeRecorder rec;
    got_file.clear();
    EXPECT_EQ(gfm_choose(g, dir.filePath("missing").toStdString()), -1);
    EXPECT_EQ(got_file, "");
    EXPECT_EQ(rec.notices.size(), 1u);
}

} // namespace
