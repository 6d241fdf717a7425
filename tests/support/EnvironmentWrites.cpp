/*
 * Stands in front of the C library's four calls that change the environment: each is noted if a
 * recorder exists, then passed on. The list of notes is one global behind one mutex; the
 * recorder's constructor creates it, its destructor deletes it, and calls() copies it out.
 */
#include "support/EnvironmentWrites.h"

#include <QString>

#include <cstdlib>
#include <dlfcn.h>
#include <mutex>

namespace {

std::mutex &recordMutex()
{
    static std::mutex mutex;
    return mutex;
}

// The calls while a recorder exists; null otherwise.
QStringList *record = nullptr;

void note(const char *function, const char *text)
{
    std::lock_guard lock(recordMutex());
    if (record)
        record->append(QLatin1String(function) + (text ? QLatin1Char(' ') + QString::fromLocal8Bit(text) : QString()));
}

// The C library's own definition of `name`.
template <typename Function>
Function passedOn(const char *name)
{
    // RTLD_NEXT searches only the libraries after this one in load order. A plain lookup could
    // find the definitions below again, and they would call themselves without end.
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

} // namespace

// Defined in the executable, these come first for every library that calls
// them.
extern "C" {

int setenv(const char *name, const char *value, int overwrite) noexcept
{
    note("setenv", name);
    static const auto next = passedOn<int (*)(const char *, const char *, int)>("setenv");
    return next(name, value, overwrite);
}

int unsetenv(const char *name) noexcept
{
    note("unsetenv", name);
    static const auto next = passedOn<int (*)(const char *)>("unsetenv");
    return next(name);
}

int putenv(char *entry) noexcept
{
    note("putenv", entry);
    static const auto next = passedOn<int (*)(char *)>("putenv");
    return next(entry);
}

int clearenv() noexcept
{
    note("clearenv", nullptr);
    static const auto next = passedOn<int (*)()>("clearenv");
    return next();
}

} // extern "C"

namespace quelvar::test {

EnvironmentWrites::EnvironmentWrites()
{
    std::lock_guard lock(recordMutex());
    record = new QStringList;
}

EnvironmentWrites::~EnvironmentWrites()
{
    std::lock_guard lock(recordMutex());
    delete record;
    // note() takes null as "do not record", so calls after this are only passed on.
    record = nullptr;
}

QStringList EnvironmentWrites::calls() const
{
    std::lock_guard lock(recordMutex());
    // The copy is made under the lock, as another thread may be appending.
    return record ? *record : QStringList();
}

} // namespace quelvar::test
