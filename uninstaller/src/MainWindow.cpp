/*
 * Builds the window's widgets and layouts once, in the constructor, and keeps the ones that others
 * need in public members. The window makes no decisions itself: step cells, panels and buttons are
 * connected and filled from outside. Step cells and panels share the indexes 0 to 2, and that
 * pairing must hold for the navigation to show the right page.
 */
#include "MainWindow.h"

#include "ImageView.h"
#include "Localization.h"

#include <QButtonGroup>
#include <QHBoxLayout>
#include <QLabel>
#include <QListView>
#include <QMenuBar>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QTextEdit>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

// Width of the background image's column.
const int BackgroundWidth = 200;

// Draws a dot for high-density screens: 28 pixels at ratio 2 make 14 logical units, the units the
// painter uses. The circle spans 1.5 to 12.5, and its 1.0 wide rim reaches half a unit further, so
// it stays inside the pixmap.
QPixmap statusDot(const QColor& fill, const QColor& rim)
{
    QPixmap dot(28, 28);
    dot.setDevicePixelRatio(2.0);
    dot.fill(Qt::transparent);
    QPainter painter(&dot);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(rim, 1.0));
    painter.setBrush(fill);
    painter.drawEllipse(QRectF(1.5, 1.5, 11, 11));
    return dot;
}

// A page whose own background stays clear, so the background image shows through.
QWidget* clearPage(QLayout* layout)
{
    auto* page = new QWidget;
    page->setAttribute(Qt::WA_TranslucentBackground);
    page->setLayout(layout);
    return page;
}

} // namespace

QPixmap MainWindow::statusNoneImage()
{
    return statusDot(QColor(0xd8, 0xd8, 0xd8), QColor(0x9a, 0x9a, 0x9a));
}

QPixmap MainWindow::statusAvailableImage()
{
    return statusDot(QColor(0x3c, 0xc2, 0x4a), QColor(0x25, 0x8a, 0x30));
}

MainWindow::MainWindow(QWidget* parent) : QMainWindow(parent)
{
    QMenu* menu = menuBar()->addMenu(Localized("Uninstaller"));
    aboutAction = menu->addAction(Localized("About Kovix Quorvel Uninstaller"));
    menu->addSeparator();
    quitAction = menu->addAction(Localized("Quit"));
    quitAction->setShortcut(QKeySequence::Quit);

    auto* central = new QWidget;
    auto* outer = new QVBoxLayout(central);
    outer->setContentsMargins(20, 16, 20, 16);
    outer->setSpacing(12);

    title = new QLabel;
    QFont titleFont = title->font();
    // Scaled from the label's own font, so the title follows the user's font size: 10 points
    // become 13.5.
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.35);
    titleFont.setBold(true);
    title->setFont(titleFont);
    title->setWordWrap(true);
    outer->addWidget(title);

    auto* steps = new QHBoxLayout;
    steps->setSpacing(18);
    stepButtons = new QButtonGroup(this);
    // Checking one cell unchecks the others, so the checked cell marks the current step.
    stepButtons->setExclusive(true);
    for (int i = 0; i < 3; ++i) {
        auto* cell = new QToolButton;
        cell->setCheckable(true);
        cell->setAutoRaise(true);
        cell->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
        cell->setFocusPolicy(Qt::NoFocus);
        // The id is what idClicked reports and what stepCell looks up, so it has to equal the
        // index of the matching panel.
        stepButtons->addButton(cell, i);
        steps->addWidget(cell);
    }
    steps->addStretch();
    outer->addLayout(steps);

    auto* line = new QFrame;
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    outer->addWidget(line);

    // The background image has a column of its own beside the panels, so that no text or
    // control of any panel lies over it.
    auto* stack = new QHBoxLayout;
    stack->setSpacing(16);
    backgroundImage = new ImageView;
    // The column keeps its width while the panels, added with stretch 1, take the rest.
    backgroundImage->setFixedWidth(BackgroundWidth);
    stack->addWidget(backgroundImage);
    panels = new QStackedWidget;
    stack->addWidget(panels, 1);
    outer->addLayout(stack, 1);

    welcomeText = new QTextEdit;
    welcomeText->setReadOnly(true);
    welcomeText->setFrameShape(QFrame::NoFrame);
    // A text edit paints its background on the viewport, so clearing the page alone would not be
    // enough.
    welcomeText->viewport()->setAutoFillBackground(false);
    welcomeText->setStyleSheet("QTextEdit { background: transparent; }");
    auto* introduction = new QVBoxLayout;
    introduction->setContentsMargins(0, 0, 0, 0);
    introduction->addWidget(welcomeText);
    // The order of the three addWidget calls on panels sets the page indexes: introduction 0,
    // components 1, summary 2.
    panels->addWidget(clearPage(introduction));

    componentList = new QListView;
    componentList->setSpacing(3);
    componentList->setSelectionMode(QAbstractItemView::NoSelection);
    // This stops text editing only; a click on a check box still reaches the model's setData.
    componentList->setEditTriggers(QAbstractItemView::NoEditTriggers);
    filesButton = new QPushButton(Localized("Show Files..."));
    auto* filesRow = new QHBoxLayout;
    filesRow->addStretch();
    filesRow->addWidget(filesButton);
    auto* components = new QVBoxLayout;
    components->setContentsMargins(0, 0, 0, 0);
    components->addWidget(componentList, 1);
    components->addLayout(filesRow);
    panels->addWidget(clearPage(components));

    endText = new QLabel;
    endText->setAlignment(Qt::AlignCenter);
    endText->setWordWrap(true);
    progressBar = new QProgressBar;
    // Minimum and maximum both 0 make a busy indicator, until a real range is set when the scripts
    // start.
    progressBar->setRange(0, 0);
    progressBar->setValue(0);
    progressBar->setTextVisible(false);
    auto* summary = new QVBoxLayout;
    summary->setContentsMargins(40, 0, 40, 0);
    summary->addStretch();
    summary->addWidget(endText);
    summary->addWidget(progressBar);
    summary->addStretch();
    panels->addWidget(clearPage(summary));

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    // Both buttons stay without text here; the controller labels them, and later changes the next
    // button's label.
    prevButton = new QPushButton;
    nextButton = new QPushButton;
    nextButton->setDefault(true);
    prevButton->setMinimumWidth(110);
    nextButton->setMinimumWidth(110);
    buttons->addWidget(prevButton);
    buttons->addWidget(nextButton);
    outer->addLayout(buttons);

    setCentralWidget(central);
    resize(760, 460);
}

// Gives null for an index without a cell, as the button group knows only the ids 0 to 2.
QAbstractButton* MainWindow::stepCell(int index) const
{
    return stepButtons->button(index);
}
