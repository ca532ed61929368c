// The main window: a row of buttons that open the working forms, the Setup
// menu, the message log and a footer.
#include "ccd_ui.h"
#include "form_widgets.h"
#include "message_view.h"

#include "ccd.h"
#include "message.h"

#include <QApplication>
#include <QBitmap>
#include <QCloseEvent>
#include <QFrame>
#include <QIcon>
#include <QLabel>
#include <QLayout>
#include <QMainWindow>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QResizeEvent>
#include <QScreen>
#include <QScrollBar>
#include <QSettings>
#include <QStatusBar>
#include <QVBoxLayout>

#include <algorithm>
#include <climits>
#include <vector>

// Builds the main window's widgets into one record and keeps the program's windows in place on the
// screen. Button clicks and menu items lead through small lambdas to free handler functions, which
// reach the window through the two pointers below; these are null until start-up stores the
// creator's result in them. A close request goes to destroy_checking(), and a resize moves Quit
// along with the window's edge. The window's geometry passes through QSettings between runs, while
// other windows are placed against the main window, which must be on screen by then.
ccd_ccd_objects* Ccd_ccd = nullptr;
ccd_ccd_objects* Ccd = nullptr;

namespace {

class CcdWindow : public QMainWindow {
  public:
    // The record is still being filled when it is handed over, so a resize event may find no Quit
    // button yet; ccd_place_quit_button() checks for that.
    explicit CcdWindow(ccd_ccd_objects* ip) : ip_(ip) {}

  protected:
    // The window is never destroyed: a confirmed quit stops the event loop
    // (or ends a running operation at its next wait) instead.
    void closeEvent(QCloseEvent* event) override {
        // An accepted close event would hide the window; ignored, it stays up whatever the
        // observer answers.
        event->ignore();
        destroy_checking();
    }
    void resizeEvent(QResizeEvent* event) override {
        QMainWindow::resizeEvent(event);
        ccd_place_quit_button(ip_);
    }

  private:
    ccd_ccd_objects* ip_;
};

// `x` is both the place of this button and, on return, that of the next: a button 60 wide put at 8
// leaves 8 + 60 + 6 = 74.
QPushButton* panel_button(QWidget* panel, const char* text, int& x) {
    auto* b = new QPushButton(text, panel);
    b->adjustSize();
    b->move(x, 4);
    x += b->width() + 6;
    return b;
}

} // namespace

// Painting on a bitmap needs the application object, so this cannot run before QApplication
// exists. A new bitmap's pixels are undefined until cleared.
QBitmap tavik_picture() {
    QBitmap bits(64, 50);
    bits.clear();
    QPainter p(&bits);
    p.setPen(Qt::color1);
    // A one-pixel outline covers one pixel more than the size given, so 63 by 49 reaches the last
    // column and row of the 64 by 50 picture.
    p.drawRect(0, 0, 63, 49);
    p.drawEllipse(QPoint(32, 18), 12, 12); // the array's dewar window
    p.drawLine(20, 18, 44, 18);
    p.drawLine(32, 6, 32, 30);
    QFont f;
    f.setPixelSize(11);
    f.setBold(true);
    p.setFont(f);
    p.drawText(QRect(0, 32, 64, 16), Qt::AlignCenter, "TAVIK");
    return bits;
}

void ccd_place_quit_button(ccd_ccd_objects* ip) {
    if (!ip || !ip->ccd || !ip->quit_button) return;
    // The panel spans the window, so its x equals the window's.
    int x = ip->ccd->width() - 10 - ip->quit_button->width();
    // Only x changes; y stays as panel_button() set it. In a window 418 wide, a button 50 wide
    // goes to 418 - 10 - 50 = 358.
    ip->quit_button->move(x, ip->quit_button->y());
}

namespace {
constexpr const char* geometry_key = "main_window/geometry";
}

void ccd_save_window_place(const ccd_ccd_objects* ip) {
    if (!ip || !ip->ccd) return;
    QSettings settings;
    // QSettings finds its file by the organisation and application names, which must be set before
    // this runs, and to the same values when the place is restored.
    settings.setValue(geometry_key, ip->ccd->saveGeometry());
    settings.sync(); // the process ends without destructors
}

bool ccd_restore_window_place(ccd_ccd_objects* ip) {
    if (!ip || !ip->ccd) return false;
    const QSettings settings;
    // A key that was never written gives an empty array, and the result is then false with the
    // window untouched.
    const QByteArray geometry = settings.value(geometry_key).toByteArray();
    // Qt keeps the window on a screen that exists now.
    return !geometry.isEmpty() && ip->ccd->restoreGeometry(geometry);
}

namespace {

// The mark is kept on the window itself, so it goes away with the window and no list of placed
// windows is needed.
constexpr const char* placed_property = "velkor_placed";

// Rectangles that do not meet intersect in an empty one, which counts 0. The cast comes before the
// product so that it is formed in 64 bits.
long long area(const QRect& r) {
    return r.isEmpty() ? 0 : static_cast<long long>(r.width()) * r.height();
}

} // namespace

void ccd_place_beside_main_window(QWidget* window) {
    QWidget* main = Ccd ? Ccd->ccd : nullptr;
    // These returns come before the mark is set: a window asked for while the main window is
    // hidden can still be placed by a later call.
    if (!window || !main || window == main || !main->isVisible() ||
        window->property(placed_property).toBool())
        return;
    window->setProperty(placed_property, true);

    // The size it will open with; the frame taken to be the main window's.
    if (QLayout* l = window->layout()) l->activate();
    // WA_Resized tells that a size was set explicitly; otherwise the window opens at its size
    // hint, raised to its minimum.
    const QSize inner = window->testAttribute(Qt::WA_Resized)
                            ? window->size()
                            : window->sizeHint().expandedTo(window->minimumSize());
    const QRect m = main->frameGeometry();
    const QRect g = main->geometry();
    const QSize outer = inner + QSize(m.width() - g.width(), m.height() - g.height());
    const QRect screen = main->screen()->availableGeometry();
    constexpr int gap = 8;

    std::vector<QRect> open; // the program's other windows on screen
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w != main && w != window && w->isVisible() && !w->isMinimized())
            open.push_back(w->frameGeometry());
    // QRect's right() is the last pixel inside, hence the + 1: a main window at 100 and 418 wide
    // ends at 517, and its neighbour starts at 526, leaving 8 pixels free.
    std::vector<QPoint> tries = {{m.right() + 1 + gap, m.top()},
                                 {m.left(), m.bottom() + 1 + gap},
                                 {m.left() - gap - outer.width(), m.top()}};
    for (const QRect& o : open) {
        tries.emplace_back(o.right() + 1 + gap, o.top());
        tries.emplace_back(o.left(), o.bottom() + 1 + gap);
    }
    // Covering the main window (its log) weighs above any other overlap.
    QRect best;
    long long least = LLONG_MAX;
    for (const QPoint& p : tries) {
        QRect r(p, outer);
        // std::clamp needs its lower bound not above the upper; the inner max ensures that, and
        // puts a window wider than the screen at the left edge. On a screen from 0 to 1919, a
        // window 500 wide starts at 1420 at most.
        r.moveLeft(std::clamp(r.left(), screen.left(),
                              std::max(screen.left(), screen.right() + 1 - r.width())));
        r.moveTop(std::clamp(r.top(), screen.top(),
                             std::max(screen.top(), screen.bottom() + 1 - r.height())));
        // Hiding 10 by 10 pixels of the main window costs 100000, as much as hiding 100000 pixels
        // of another window.
        long long cost = area(r & m) * 1000;
        for (const QRect& o : open)
            cost += area(r & o);
        // The strict comparison leaves a tie to the earlier try, so right of the main window wins
        // over below, and below over left.
        if (cost < least) {
            least = cost;
            best = r;
        }
    }
    // A window moved before it is shown is not centred over its owner, on
    // this show or any later one.
    window->move(best.topLeft());
}

// Makes a record when `ip` is null, else fills the one given, and returns it. The window gets no
// parent: `owner` is not used.
ccd_ccd_objects* ccd_ccd_objects_initialize(ccd_ccd_objects* ip, QWidget* owner) {
    if (!ip) ip = new ccd_ccd_objects;
    auto* win = new CcdWindow(ip);
    ip->ccd = win;
    win->setObjectName("ccd");
    win->setWindowTitle("IR Array  Controller");
    win->setWindowIcon(QIcon(QPixmap(tavik_picture())));

    auto* central = new QWidget(win);
    auto* layout = new QVBoxLayout(central);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    // The panel has no layout: its buttons stand at fixed places, so its minimum width and height
    // must be worked out by hand below.
    auto* panel = new QFrame(central);
    ip->controls4 = panel;
    panel->setObjectName("controls4");
    panel->setFrameShape(QFrame::Panel);
    panel->setFrameShadow(QFrame::Raised);

    int x = 8;
    ip->setup_button = panel_button(panel, "Setup", x);
    ip->setup_menu = new QMenu("Setup", win);
    ip->setup_menu->addAction("Configure IR Array ...",
                              [] { ccd_ccd_setup_menu_item0_callback(); });
    // The blank disabled items count as places in the menu, which gives the handlers their numbers
    // 0, 2 and 4.
    ip->setup_menu->addAction(QString())->setEnabled(false);
    ip->setup_menu->addAction("Properties...", [] { ccd_ccd_setup_menu_item2_callback(); });
    ip->setup_menu->addAction(QString())->setEnabled(false);
    ip->setup_menu->addAction("About TAVIK...", [] { ccd_ccd_setup_menu_item4_callback(); });
    ip->setup_button->setMenu(ip->setup_menu);
    accessible_menu_button(ip->setup_button);
    // A menu can change the width a button needs, so it is measured again and the next place is
    // computed anew from the left margin of 8.
    ip->setup_button->adjustSize();
    x = 8 + ip->setup_button->width() + 6;

    ip->expctl_button = panel_button(panel, "Expose...", x);
    ip->expctl_button->setEnabled(false);
    ip->fits_button = panel_button(panel, "FITS...", x);
    ip->direct_dsp_button = panel_button(panel, "DSP...", x);
    ip->direct_dsp_button->setEnabled(false);
    ip->quit_button = panel_button(panel, "Quit", x);
    // `x` is already 6 past Quit, and 4 more make the 10 pixel margin: at this width
    // ccd_place_quit_button() leaves Quit where the row put it.
    panel->setMinimumWidth(x + 4);
    // The array's temperature on a row of its own below the buttons.
    int row2 = 8;
    ip->temperature_button = panel_button(panel, "Temperature...", row2);
    // 4 pixels above the first row and 4 below it: with buttons 26 high the second row starts at
    // 34. panel_button() puts every button in the first row, so those of the second are moved down
    // after it.
    const int second_row_y = ip->quit_button->height() + 8;
    ip->temperature_button->move(ip->temperature_button->x(), second_row_y);
    // An observing script run in a window of its own.
    ip->script_button = panel_button(panel, "Script...", row2);
    ip->script_button->move(ip->script_button->x(), second_row_y);
    ip->temperature_line = new QLabel("Array: off", panel);
    ip->temperature_line->setObjectName("temperature_line");
    ip->temperature_line->setAccessibleName("Array: off");
    ip->temperature_line->setAccessibleDescription("array temperature");
    ip->temperature_line->setGeometry(row2, second_row_y, 360, ip->temperature_button->height());
    panel->setMinimumHeight(second_row_y + ip->temperature_button->height() + 4);

    QObject::connect(ip->expctl_button, &QPushButton::clicked, [] { expctl_button_callback(); });
    QObject::connect(ip->fits_button, &QPushButton::clicked, [] { fits_button_callback(); });
    QObject::connect(ip->direct_dsp_button, &QPushButton::clicked,
                     [] { direct_dsp_button_callback(); });
    QObject::connect(ip->quit_button, &QPushButton::clicked, [] { quit_button_callback(); });
    QObject::connect(ip->temperature_button, &QPushButton::clicked,
                     [] { temperature_button_callback(); });
    QObject::connect(ip->script_button, &QPushButton::clicked, [] { script_button_callback(); });

    ip->messages = new message_view(central);
    ip->messages->setObjectName("messages");
    ip->messages->setAccessibleName("Message log");
    ip->messages->setFrameShape(QFrame::StyledPanel);

    layout->addWidget(panel);
    // Stretch 1 against the panel's 0 gives the log the height gained when the window grows.
    layout->addWidget(ip->messages, 1);
    win->setCentralWidget(central);
    make_footer(win);
    // Room for about 25 lines of the log below the buttons.
    const int log_height = ccd_log_lines_shown * ip->messages->fontMetrics().lineSpacing() +
                           2 * ip->messages->frameWidth() +
                           ip->messages->horizontalScrollBar()->sizeHint().height();
    win->resize(418, panel->minimumHeight() + log_height + win->statusBar()->sizeHint().height());
    // A hidden window gets its resize event only when it is shown, so Quit is placed for the new
    // width here.
    ccd_place_quit_button(ip);
    (void)owner;
    return ip;
}
