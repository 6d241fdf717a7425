#pragma once

#include <QStringList>

namespace quelvar::test {

// Records every change made to the process environment while an object of
// this class exists, from any thread and any library: the test executable
// defines setenv, unsetenv, putenv and clearenv itself (Qt's qputenv and
// qunsetenv end in them too), notes each call and passes it on to the C
// library's. One recorder at a time.
class EnvironmentWrites {
public:
    EnvironmentWrites();
    ~EnvironmentWrites();
    EnvironmentWrites(const EnvironmentWrites &) = delete;
    EnvironmentWrites &operator=(const EnvironmentWrites &) = delete;

    // One entry per call so far: the function and the text it was given
    // ("setenv NAME", "putenv NAME=value", "clearenv").
    QStringList calls() const;
};

} // namespace quelvar::test
