// The uninstaller's window: a title, a row of three step cells, the three panels over a
// background image, and the previous and next buttons. The controllers fill and drive it.
#pragma once

#include <QMainWindow>

class ImageView;
class QAbstractButton;
class QAction;
class QButtonGroup;
class QLabel;
class QListView;
class QProgressBar;
class QPushButton;
class QStackedWidget;
class QTextEdit;

class MainWindow : public QMainWindow
{
    Q_OBJECT

public:
    explicit MainWindow(QWidget* parent = nullptr);

    // The system's status images: none (a grey dot) and available (a green dot).
    static QPixmap statusNoneImage();
    static QPixmap statusAvailableImage();

    QAbstractButton* stepCell(int index) const;

    QLabel* title = nullptr;
    QStackedWidget* panels = nullptr;
    ImageView* backgroundImage = nullptr;
    QButtonGroup* stepButtons = nullptr;
    QPushButton* prevButton = nullptr;
    QPushButton* nextButton = nullptr;
    QTextEdit* welcomeText = nullptr;
    QListView* componentList = nullptr;
    QPushButton* filesButton = nullptr;
    QLabel* endText = nullptr;
    QProgressBar* progressBar = nullptr;
    QAction* aboutAction = nullptr;
    QAction* quitAction = nullptr;
};
