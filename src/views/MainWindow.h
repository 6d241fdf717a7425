#pragma once

#include <QMainWindow>

namespace quelvar {

// The application's main window. Its content is filled in by the window
// shell; until then it shows the application's name.
class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    explicit MainWindow(QWidget *parent = nullptr);
};

} // namespace quelvar
