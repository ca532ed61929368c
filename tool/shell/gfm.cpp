// The shared file chooser over a non-native, non-modal QFileDialog. The
// chooser's filter is a regular expression on the file name, applied by a
// proxy model (QFileDialog's own name filters are globs) and again to a
// name typed by hand.
#include "gfm.h"

#include "message.h"
#include "operation.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QRegularExpression>
#include <QSortFilterProxyModel>

#include <sys/stat.h>

namespace {

// Runs one file dialog for several uses. gfm_activate() stores the caller's callback, filter and
// mode in the chooser's record and shows the dialog without waiting; accepting a file leads to
// gfm_choose(), which checks the name and hands directory and file to the callback, and a result
// of 0 closes the dialog. The proxy below filters the listing by the same expression that
// gfm_accepts() applies to the chosen name. Names pass between Qt strings and raw bytes through
// gfm_decode_name() and gfm_encode_name(), which keep bytes that are not UTF-8. gfm_initialize()
// must come first, as it makes the dialog.
class RegexProxy : public QSortFilterProxyModel {
  public:
    using QSortFilterProxyModel::QSortFilterProxyModel;
    void set_regex(const QString& pattern) {
        regex_ = QRegularExpression(pattern);
        // Storing the expression does not change the rows shown; this makes the proxy ask
        // filterAcceptsRow() again.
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
        // The match may lie anywhere in the name unless the pattern is anchored: "fits" accepts
        // both a.fits and fits.txt. An invalid pattern matches nothing and leaves only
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
    // Reached by GFM_LOAD, GFM_DEFAULT and any value outside the cases above.
    return "Load";
}

// The length of the valid UTF-8 sequence at the start of `s`, or 0.
std::size_t utf8_length(std::string_view s, char32_t& code) {
    // Where char is signed, a byte such as 0xC3 is negative and would pass the test for ASCII
    // below; hence the cast. `s` must not be empty, since its first byte is read at once.
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char lead = b(0);
    std::size_t n = 0;
    char32_t min = 0;
    if (lead < 0x80) {
        code = lead;
        return 1;
    } else if ((lead & 0xE0) == 0xC0) {
        // `min` is the smallest code that needs this length. The bytes C1 81 decode to 0x41, below
        // 0x80, and are refused at the end.
        n = 2, code = lead & 0x1F, min = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        n = 3, code = lead & 0x0F, min = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        n = 4, code = lead & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the name counts as invalid, which also keeps the loop
    // inside `s`.
    if (s.size() < n) return 0;
    for (std::size_t i = 1; i < n; ++i) {
        if ((b(i) & 0xC0) != 0x80) return 0;
        // Each further byte adds six bits: for C3 A9, 3 shifted by six is 0xC0, and with 0x29 it
        // makes 0xE9.
        code = (code << 6) | (b(i) & 0x3F);
    }
    // Overlong forms, surrogates and code points beyond Unicode are no UTF-8.
    if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
    return n;
}

// Does not check `c`: the caller keeps surrogates out and stays within Unicode. 0xE9 takes the
// second branch and gives C3 A9.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

} // namespace

QString gfm_decode_name(std::string_view bytes) {
    QString out;
    out.reserve(static_cast<qsizetype>(bytes.size()));
    while (!bytes.empty()) {
        char32_t code = 0;
        std::size_t n = utf8_length(bytes, code);
        if (n == 0) {
            // A byte that is no UTF-8 becomes a lone low surrogate, 0xE9 giving 0xDCE9. Valid
            // UTF-8 never yields one, so gfm_encode_name() can tell it apart and restore the byte.
            // Only this byte is consumed, and decoding resumes at the next.
            code = 0xDC00 + static_cast<unsigned char>(bytes.front());
            n = 1;
        }
        if (code >= 0x10000) {
            const char32_t c[] = {code};
            out += QString::fromUcs4(c, 1);
        } else {
            out += QChar(static_cast<char16_t>(code));
        }
        bytes.remove_prefix(n);
    }
    return out;
}

std::string gfm_encode_name(const QString& name) {
    std::string out;
    out.reserve(static_cast<std::size_t>(name.size()));
    for (qsizetype i = 0; i < name.size(); ++i) {
        const char16_t u = name[i].unicode();
        // Pairs must be tested first, as their low half can lie in the range of the kept bytes:
        // U+1F480 is D83D DC80, whose second unit would otherwise come out as the byte 0x80.
        if (QChar::isHighSurrogate(u) && i + 1 < name.size() && name[i + 1].isLowSurrogate()) {
            append_utf8(out, QChar::surrogateToUcs4(u, name[i + 1].unicode()));
            ++i;
        } else if (u >= 0xDC80 && u <= 0xDCFF) {
            out += static_cast<char>(u - 0xDC00); // a byte that was no UTF-8
        } else if (QChar::isSurrogate(u)) {
            // Any other lone surrogate stands for no byte and has no UTF-8 form, so the
            // replacement character is written.
            append_utf8(out, 0xFFFD);
        } else {
            append_utf8(out, u);
        }
    }
    return out;
}

class GfmDialog : public QFileDialog {
  public:
    GfmDialog(QWidget* owner, gfm_popup_objects* chooser) : QFileDialog(owner), chooser_(chooser) {
        // The proxy model works only in Qt's own dialog, not in the platform's native one.
        setOption(QFileDialog::DontUseNativeDialog, true);
        setModal(false);
        setWindowModality(Qt::NonModal);
        proxy_ = new RegexProxy(this);
        setProxyModel(proxy_);
    }
    RegexProxy* proxy() const { return proxy_; }

    // The base accept() is not called, so the dialog stays open until gfm_choose() closes it. A
    // chosen directory is entered instead of being passed on, and only the first selected file
    // counts.
    void accept() override {
        const QStringList files = selectedFiles();
        if (files.isEmpty()) return;
        QFileInfo info(files.first());
        if (info.isDir()) {
            setDirectory(info.absoluteFilePath());
            return;
        }
        gfm_choose(chooser_, gfm_encode_name(info.absoluteFilePath()));
    }
    // Ends the dialog directly: going through accept() would choose the file a second time.
    void close_chooser() { QDialog::done(QDialog::Accepted); }

  private:
    gfm_popup_objects* chooser_;
    RegexProxy* proxy_;
};

// The dialog keeps a pointer to the record, so the record must live as long as the dialog. The
// label holds until gfm_activate() sets the one for its mode.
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

// Returns at once; the choice arrives later through `callback`. A call while the dialog is open
// replaces the callback, filter and mode of the call before.
void gfm_activate(gfm_popup_objects* chooser, const char* directory, const char* filter,
                  void* /*filter_callback*/, gfm_callback callback, void* /*glyph*/,
                  gfm_mode mode) {
    if (!chooser || !chooser->popup) return;
    auto* d = static_cast<GfmDialog*>(chooser->popup);
    chooser->callback = callback;
    chooser->filter = filter ? filter : "";
    chooser->mode = mode;
    // Without a directory the dialog stays in the folder it last showed.
    if (directory && *directory) d->setDirectory(gfm_decode_name(directory));
    bool saving = mode == GFM_SAVE || mode == GFM_CREATE;
    d->setAcceptMode(saving ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
    // AnyFile lets the observer type the name of a file that does not exist yet; only GFM_LOAD
    // insists on an existing one.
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
    // An invalid expression accepts no name, whereas an empty filter accepts all of them.
    return re.isValid() && re.match(gfm_decode_name(file)).hasMatch();
}

// Returns -1 when the choice is refused before the callback, else the callback's result.
int gfm_choose(gfm_popup_objects* chooser, const std::string& path) {
    if (!chooser) return -1;
    // A file loaded or saved now would land in the middle of the running
    // operation (a setup half applied, a header beside other pixels): the
    // chooser stays open and takes the name once the operation has ended.
    if (operation_refused(chooser->popup)) return -1;
    // The path's own bytes, split at its last slash: Qt's file names are
    // UTF-8 only, and a directory named otherwise must still reach the
    // callback as it is.
    std::string absolute = path;
    // In /data, "m31.fits" becomes "/data/m31.fits". An empty path becomes "/data/", whose empty
    // file part is refused below.
    if (absolute.empty() || absolute.front() != '/')
        absolute = gfm_encode_name(QDir::currentPath()) + "/" + absolute;
    const std::size_t slash = absolute.rfind('/');
    // For "/m31.fits" the slash is at 0 and the part before it is empty, so the root is named
    // explicitly.
    const std::string dir = slash == 0 ? "/" : absolute.substr(0, slash);
    const std::string file = absolute.substr(slash + 1);
    if (file.empty() || !gfm_accepts(chooser, file)) {
        message_popup(chooser->popup, {notice_line("The file name \"" + file + "\""),
                                       notice_line("does not match " + chooser->filter + ".")});
        return -1;
    }
    struct stat st {};
    // stat() follows links, so a link to a regular file passes, while a directory or device does
    // not. The other modes may name a new file and skip this test.
    if (chooser->mode == GFM_LOAD && (::stat(absolute.c_str(), &st) != 0 || !S_ISREG(st.st_mode))) {
        message_popup(chooser->popup, {notice_line("No such file:"), notice_line(path)});
        return -1;
    }
    // Both strings are local, so the pointers are valid only during the call. Without a callback
    // the choice counts as done; a result other than 0 leaves the dialog open for another try.
    int result = chooser->callback ? chooser->callback(chooser, dir.c_str(), file.c_str()) : 0;
    if (result == 0 && chooser->popup) static_cast<GfmDialog*>(chooser->popup)->close_chooser();
    return result;
}

// Only the dialog's own input is blocked; gfm_choose() does not read this state but asks
// operation_refused() itself.
void gfm_lock(gfm_popup_objects* chooser, bool locked) {
    if (!chooser || !chooser->popup) return;
    // Greyed, still shown: the observer's place in the folders is kept.
    chooser->popup->setEnabled(!locked);
}
