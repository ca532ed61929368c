// The shared file chooser over a non-native, non-modal QFileDialog. The
// chooser's filter is a regular expression on the file name, applied by a
// proxy model (QFileDialog's own name filters are globs) and again to a
// name typed by hand.
#include "gfm.h"

#include "message.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QRegularExpression>
#include <QSortFilterProxyModel>

namespace {

// gfm_activate loads the one dialog with a request's filter, callback and mode and shows it
// without waiting; the answer comes later through the callback. The action button runs
// GfmDialog::accept, which enters a directory or hands a file path to gfm_choose. gfm_choose
// checks the name, calls back and closes the dialog on a result of 0. The pattern is held twice,
// by the proxy for the listing and by the chooser for the name check, and gfm_activate sets both.
class RegexProxy : public QSortFilterProxyModel {
  public:
    using QSortFilterProxyModel::QSortFilterProxyModel;
    void set_regex(const QString& pattern) {
        regex_ = QRegularExpression(pattern);
        // Without this the rows already listed would keep the verdict of the previous pattern.
        invalidateFilter();
    }
    const QRegularExpression& regex() const { return regex_; }

  protected:
    bool filterAcceptsRow(int row, const QModelIndex& parent) const override {
        auto* fs = qobject_cast<QFileSystemModel*>(sourceModel());
        if (!fs || regex_.pattern().isEmpty()) return true;
        QModelIndex index = fs->index(row, 0, parent);
        if (fs->isDir(index))
            return true; // directories stay listed so the observer can move around
        // The match may lie anywhere in the name: "\.fits" also accepts "a.fits.bak", so a pattern
        // needs its own anchors. An invalid pattern matches nothing and leaves just the
        // directories.
        return regex_.match(fs->fileName(index)).hasMatch();
    }

  private:
    QRegularExpression regex_;
};

const char* mode_label(gfm_mode mode) {
    switch (mode) {
    case GFM_SAVE:
        return "Save";
    case GFM_CREATE:
        return "Create";
    case GFM_SET_FILENAME:
        return "Set Filename";
    case GFM_LOAD:
    case GFM_DEFAULT:
        break;
    }
    return "Load";
}

} // namespace

class GfmDialog : public QFileDialog {
  public:
    // The dialog keeps the chooser's address for accept(), so the struct must outlive the dialog.
    // The proxy works only in Qt's own dialog, hence the non-native option.
    GfmDialog(QWidget* owner, gfm_popup_objects* chooser) : QFileDialog(owner), chooser_(chooser) {
        setOption(QFileDialog::DontUseNativeDialog, true);
        setModal(false);
        setWindowModality(Qt::NonModal);
        proxy_ = new RegexProxy(this);
        setProxyModel(proxy_);
    }
    RegexProxy* proxy() const { return proxy_; }

    void accept() override {
        const QStringList files = selectedFiles();
        if (files.isEmpty()) return;
        QFileInfo info(files.first());
        if (info.isDir()) {
            setDirectory(info.absoluteFilePath());
            return;
        }
        gfm_choose(chooser_, info.absoluteFilePath().toStdString());
    }
    // Goes to QDialog directly, since accept() would run gfm_choose and the callback a second
    // time.
    void close_chooser() { QDialog::done(QDialog::Accepted); }

  private:
    gfm_popup_objects* chooser_;
    RegexProxy* proxy_;
};

gfm_popup_objects* gfm_initialize(gfm_popup_objects* ip, QWidget* owner, const char* label) {
    if (!ip) ip = new gfm_popup_objects;
    ip->popup = new GfmDialog(owner, ip);
    ip->popup->setObjectName("gfm_popup");
    ip->popup->setLabelText(QFileDialog::Accept, label ? label : "Load");
    return ip;
}

void gfm_set_title(gfm_popup_objects* chooser, const char* title) {
    if (chooser && chooser->popup) chooser->popup->setWindowTitle(title ? title : "");
}

void gfm_activate(gfm_popup_objects* chooser, const char* directory, const char* filter,
                  void* /*filter_callback*/, gfm_callback callback, void* /*glyph*/,
                  gfm_mode mode) {
    if (!chooser || !chooser->popup) return;
    // The cast holds because gfm_initialize stores a GfmDialog in popup.
    auto* d = static_cast<GfmDialog*>(chooser->popup);
    chooser->callback = callback;
    chooser->filter = filter ? filter : "";
    chooser->mode = mode;
    if (directory && *directory) d->setDirectory(QString::fromUtf8(directory));
    bool saving = mode == GFM_SAVE || mode == GFM_CREATE;
    d->setAcceptMode(saving ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
    // Only GFM_LOAD insists on an existing file. GFM_SET_FILENAME and GFM_DEFAULT open in the
    // "open" style yet take a new name.
    d->setFileMode(mode == GFM_LOAD ? QFileDialog::ExistingFile : QFileDialog::AnyFile);
    d->setLabelText(QFileDialog::Accept, mode_label(mode));
    d->proxy()->set_regex(QString::fromStdString(chooser->filter));
    d->show();
    d->raise();
    d->activateWindow();
}

bool gfm_accepts(const gfm_popup_objects* chooser, const std::string& file) {
    if (!chooser || chooser->filter.empty()) return true;
    QRegularExpression re(QString::fromStdString(chooser->filter));
    // An invalid pattern refuses every name, in line with the listing.
    return re.isValid() && re.match(QString::fromStdString(file)).hasMatch();
}

int gfm_choose(gfm_popup_objects* chooser, const std::string& path) {
    if (!chooser) return -1;
    QFileInfo info(QString::fromStdString(path));
    const std::string dir = info.absolutePath().toStdString();
    const std::string file = info.fileName().toStdString();
    // "/data/run1.fits" splits into "/data" and "run1.fits"; a path ending in a slash has an empty
    // name and is refused even without a filter.
    if (file.empty() || !gfm_accepts(chooser, file)) {
        message_popup(chooser->popup, {notice_line("The file name \"" + file + "\""),
                                       notice_line("does not match " + chooser->filter + ".")});
        return -1;
    }
    if (chooser->mode == GFM_LOAD && !info.isFile()) {
        message_popup(chooser->popup, {notice_line("No such file:"), notice_line(path)});
        return -1;
    }
    // With no callback the choice counts as accepted. The two strings are locals, so a callback
    // that needs them later must copy them.
    int result = chooser->callback ? chooser->callback(chooser, dir.c_str(), file.c_str()) : 0;
    if (result == 0 && chooser->popup) static_cast<GfmDialog*>(chooser->popup)->close_chooser();
    return result;
}
