#include "platform/SharedServerRule.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <acl/libacl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quelvar::childprocess {

namespace {

// The real path of `path`; empty when it cannot be resolved.
std::string realPath(const std::string &path)
{
    if (path.empty() || path.front() != '/')
        return {};
    char resolved[PATH_MAX];
    return ::realpath(path.c_str(), resolved) ? std::string(resolved) : std::string();
}

// Whether `path` is `base` or below it.
bool atOrBelow(std::string_view path, std::string_view base)
{
    if (base.empty() || !path.starts_with(base))
        return false;
    return path.size() == base.size() || base == "/" || path[base.size()] == '/';
}

// Whether the access ACL of the folder at `path`, whose status is `folder`,
// lets nobody but `user` (or root) write to it: no named account but these
// and no group that holds anyone else has write permission that its mask
// leaves standing. A folder without an ACL passes; one whose ACL cannot be
// read or understood does not.
bool aclWritableOnlyBy(const std::string &path, const struct stat &folder, uid_t user)
{
    const std::unique_ptr<void, int (*)(void *)> acl(::acl_get_file(path.c_str(), ACL_TYPE_ACCESS), ::acl_free);
    if (!acl)
        return errno == ENOTSUP;
    acl_t list = static_cast<acl_t>(acl.get());
    if (::acl_valid(list) != 0)
        return false;
    // What each entry may do: its own rights, less what the mask takes
    // away from the named entries and the owning group's.
    const auto writes = [](acl_entry_t entry) {
        acl_permset_t rights = nullptr;
        return ::acl_get_permset(entry, &rights) == 0 && ::acl_get_perm(rights, ACL_WRITE) == 1;
    };
    bool maskWrites = true;
    acl_entry_t entry = nullptr;
    for (int at = ACL_FIRST_ENTRY; ::acl_get_entry(list, at, &entry) == 1; at = ACL_NEXT_ENTRY) {
        acl_tag_t tag = ACL_UNDEFINED_TAG;
        if (::acl_get_tag_type(entry, &tag) == 0 && tag == ACL_MASK)
            maskWrites = writes(entry);
    }
    if (!maskWrites)
        return true;
    for (int at = ACL_FIRST_ENTRY; ::acl_get_entry(list, at, &entry) == 1; at = ACL_NEXT_ENTRY) {
        acl_tag_t tag = ACL_UNDEFINED_TAG;
        if (::acl_get_tag_type(entry, &tag) != 0)
            return false;
        if ((tag != ACL_USER && tag != ACL_GROUP && tag != ACL_GROUP_OBJ) || !writes(entry))
            continue; // the owner, the mask; the others' entry is the mode's
        if (tag == ACL_GROUP_OBJ) {
            if (!SharedServerRule::groupHoldsOnly(folder.st_gid, user))
                return false;
            continue;
        }
        const std::unique_ptr<void, int (*)(void *)> qualifier(::acl_get_qualifier(entry), ::acl_free);
        if (!qualifier)
            return false;
        if (tag == ACL_USER) {
            const uid_t id = *static_cast<const uid_t *>(qualifier.get());
            if (id != user && id != 0)
                return false;
        } else if (!SharedServerRule::groupHoldsOnly(*static_cast<const gid_t *>(qualifier.get()), user)) {
            return false;
        }
    }
    return true;
}

// Whether nobody but `user` may write to the folder at `path` whose status
// is `folder`: by its mode others may not, and its group may not or holds
// nobody but the user; and its ACL lets nobody else write.
bool writableOnlyBy(const std::string &path, const struct stat &folder, uid_t user)
{
    if ((folder.st_mode & S_IWOTH) != 0)
        return false;
    if ((folder.st_mode & S_IWGRP) != 0 && !SharedServerRule::groupHoldsOnly(folder.st_gid, user))
        return false;
    return aclWritableOnlyBy(path, folder, user);
}

// Whether the real folder `folder` (and so a socket in it) is one the user
// trusts: the folder is the user's and nobody else may write to it, and
// every folder above it belongs to the user or root and may be written to
// by nobody else unless it has the sticky bit. `info` receives the
// folder's own status.
bool trustedFolder(const std::string &folder, uid_t user, struct stat &info)
{
    std::string above = "/";
    size_t at = 1;
    for (;;) {
        struct stat step {};
        if (::lstat(above.c_str(), &step) != 0 || !S_ISDIR(step.st_mode))
            return false;
        const bool last = above.size() == folder.size();
        if (last) {
            info = step;
            return step.st_uid == user && writableOnlyBy(above, step, user);
        }
        if (step.st_uid != user && step.st_uid != 0)
            return false;
        if ((step.st_mode & S_ISVTX) == 0 && !writableOnlyBy(above, step, user))
            return false;
        const size_t next = folder.find('/', at);
        above = folder.substr(0, next == std::string::npos ? folder.size() : next);
        at = next == std::string::npos ? folder.size() : next + 1;
    }
}

} // namespace

RendezvousPlaces RendezvousPlaces::fromEnvironment()
{
    const auto variable = [](const char *name) {
        const char *value = std::getenv(name);
        return std::string(value ? value : "");
    };
    RendezvousPlaces places;
    places.user = ::geteuid();
    std::string home = variable("HOME");
    if (home.empty()) {
        if (const passwd *entry = ::getpwuid(places.user))
            home = entry->pw_dir ? entry->pw_dir : "";
    }
    places.runtime = variable("XDG_RUNTIME_DIR");
    places.gnupgHome = variable("GNUPGHOME");
    if (places.gnupgHome.empty() && !home.empty())
        places.gnupgHome = home + "/.gnupg";
    if (!home.empty())
        places.ssh = home + "/.ssh";
    return places;
}

const SharedServerRule &SharedServerRule::forThisProcess()
{
    static const SharedServerRule *rule = new SharedServerRule(RendezvousPlaces::fromEnvironment());
    return *rule;
}

SocketPlace SharedServerRule::placeOf(std::string_view path) const
{
    // A path the socket was bound at; an abstract name starts with a NUL and
    // a relative path depends on where its binder stood.
    if (path.size() < 2 || path.front() != '/' || path.back() == '/' ||
        path.find('\0') != std::string_view::npos)
        return SocketPlace::elsewhere;
    const size_t slash = path.rfind('/');
    const std::string_view name = path.substr(slash + 1);
    if (name == "." || name == "..")
        return SocketPlace::elsewhere;
    const std::string folder = realPath(slash == 0 ? std::string("/") : std::string(path.substr(0, slash)));
    struct stat info {};
    if (folder.empty() || !trustedFolder(folder, m_places.user, info))
        return SocketPlace::elsewhere;

    const std::string ssh = realPath(m_places.ssh);
    if (atOrBelow(folder, ssh))
        return SocketPlace::ssh;
    const std::string runtime = realPath(m_places.runtime);
    if (atOrBelow(folder, runtime))
        return SocketPlace::runtime;
    const std::string gnupgHome = realPath(m_places.gnupgHome);
    if (!gnupgHome.empty() && folder == gnupgHome && name.starts_with("S."))
        return SocketPlace::gnupgHome;
    const std::string multiplexer = "tmux-" + std::to_string(m_places.user);
    if (std::string_view(folder).substr(folder.rfind('/') + 1) == multiplexer && (info.st_mode & 07777) == 0700)
        return SocketPlace::multiplexer;
    return SocketPlace::elsewhere;
}

bool SharedServerRule::isSharedServer(const HeldSockets &sockets)
{
    if (!sockets.listensAtPlace)
        return false;
    if (sockets.notUnix == 0)
        return true;
    // A connection master holds the connections it made for the user's
    // clients; it serves no port and uses nothing else.
    return sockets.listensUnderSsh && sockets.notTcpConnection == 0;
}

BranchFate SharedServerRule::fateOf(const ServerBranch &branch)
{
    if (branch.window && branch.openedAfterSpare)
        return BranchFate::stays;
    if (!branch.window && branch.tcpListener)
        return BranchFate::serverGoes;
    return branch.networkSinceSpare ? BranchFate::goes : BranchFate::networkGoes;
}

bool SharedServerRule::groupHoldsOnly(gid_t group, uid_t user)
{
    // Root may write anywhere whatever the modes say: it counts as no one
    // else. The databases' buffers grow until an entry fits; a lookup that
    // fails for any other reason answers no.
    std::vector<char> buffer(4096);
    const auto lookUp = [&buffer](auto &&call) {
        for (;;) {
            const int error = call(buffer.data(), buffer.size());
            if (error != ERANGE || buffer.size() >= (1u << 20))
                return error;
            buffer.resize(buffer.size() * 2);
        }
    };
    const auto isUserOrRoot = [](uid_t uid, uid_t user) { return uid == user || uid == 0; };
    std::vector<std::string> members;
    {
        // A group the database does not give (it is not listed, or the
        // database cannot be read) may hold anyone.
        ::group entry {};
        ::group *found = nullptr;
        if (lookUp([&](char *b, size_t n) { return ::getgrgid_r(group, &entry, b, n, &found); }) != 0 || !found)
            return false;
        for (char **member = found->gr_mem; member && *member; ++member)
            members.emplace_back(*member);
    }
    for (const std::string &name : members) {
        passwd entry {};
        passwd *found = nullptr;
        if (lookUp([&](char *b, size_t n) { return ::getpwnam_r(name.c_str(), &entry, b, n, &found); }) != 0 ||
            !found || !isUserOrRoot(found->pw_uid, user))
            return false;
    }
    // Accounts whose own group it is: the whole database is walked, one
    // walk at a time (the walk's place is the process's). A walk that never
    // meets the user's own account did not read the whole database (one
    // that cannot be read ends the walk as its end does): who else has
    // the group as their own cannot be told.
    static std::mutex walk;
    std::lock_guard guard(walk);
    ::setpwent();
    bool others = false;
    bool metUser = false;
    for (;;) {
        passwd entry {};
        passwd *found = nullptr;
        const int error = lookUp([&](char *b, size_t n) { return ::getpwent_r(&entry, b, n, &found); });
        if (error == ENOENT || (error == 0 && !found))
            break;
        if (error != 0 || (found->pw_gid == group && !isUserOrRoot(found->pw_uid, user))) {
            others = true; // someone else, or it cannot be told
            break;
        }
        metUser = metUser || found->pw_uid == user;
    }
    ::endpwent();
    return !others && metUser;
}

} // namespace quelvar::childprocess
