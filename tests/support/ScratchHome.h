#pragma once

#include <QByteArray>
#include <QSettings>
#include <QString>
#include <QTemporaryDir>

#include <memory>

namespace quelvar::test {

// A fresh support folder and settings file for one test: QUELVAR_HOME points
// at an empty temporary folder for the fixture's lifetime and is restored
// afterwards.
class ScratchHome {
public:
    ScratchHome();
    ~ScratchHome();
    ScratchHome(const ScratchHome &) = delete;
    ScratchHome &operator=(const ScratchHome &) = delete;

    QString path() const;
    QString filePath(const QString &relative) const;
    // The user-defaults store the application sees under this home.
    std::unique_ptr<QSettings> settings() const;

private:
    QTemporaryDir m_dir;
    QByteArray m_previousHome;
    QByteArray m_previousSettings;
};

} // namespace quelvar::test
