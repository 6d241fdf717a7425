/*
 * A seat for the tests' own compositor (a module the compositor loads with
 * --modules): a pointer and a keyboard driven in the compositor's own
 * coordinates, one command a line over the Unix socket named by
 * QUELVAR_TEST_SEAT_SOCKET. Each command is carried out inside the
 * compositor's event loop, in the order it came, and answered with "ok" once
 * the compositor has handled it (or "error ..."):
 *
 *   move X Y          puts the pointer at X,Y of the compositor's space
 *   down | up         presses or releases the left button
 *   click N           N clicks (press, release) of the left button at one
 *                     instant: N = 2 is a double click however slow the
 *                     client is to read it
 *   keys CODE...      presses the evdev key codes in order, then releases
 *                     them in reverse, at one instant (a chord: 29 49 is
 *                     Ctrl+N), so no key is held long enough to repeat
 *   pointer           answers "X Y GRAB": where the pointer is, and 1 while
 *                     a grab (a move or resize the client asked for) holds it
 *   focus             answers "POINTER CURSOR KEYBOARD": the process numbers
 *                     of the clients whose surface has the pointer's focus,
 *                     whose surface is the pointer's cursor, and whose
 *                     surface has the keyboard's focus (0 for none). A
 *                     client sets its cursor in answer to the pointer's
 *                     entering its surface, so once the first two are the
 *                     same client, that client has taken the entry, and a
 *                     press now reaches it.
 */

#define _GNU_SOURCE // accept4

#include <libweston/libweston.h>
#include <weston.h>

#include <linux/input-event-codes.h>

#include <errno.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

/* Exported by the compositor library for its input back ends; their
 * declarations are not among its installed headers. */
void weston_seat_init(struct weston_seat *seat, struct weston_compositor *ec, const char *seat_name);
int weston_seat_init_pointer(struct weston_seat *seat);
int weston_seat_init_keyboard(struct weston_seat *seat, struct xkb_keymap *keymap);
void notify_motion_absolute(struct weston_seat *seat, const struct timespec *time, double x, double y);
void notify_button(struct weston_seat *seat, const struct timespec *time, int32_t button,
                   enum wl_pointer_button_state state);
void notify_pointer_frame(struct weston_seat *seat);
void notify_key(struct weston_seat *seat, const struct timespec *time, uint32_t key, enum wl_keyboard_key_state state,
                enum weston_key_state_update update_state);

enum { lineLimit = 512 };

struct test_seat {
    struct weston_compositor *compositor;
    struct weston_seat seat;
    int listener;
    struct wl_event_source *listening;
};

struct connection {
    struct test_seat *owner;
    int fd;
    struct wl_event_source *source;
    char line[lineLimit];
    size_t used;
};

static void reply(struct connection *c, const char *text)
{
    size_t left = strlen(text);
    while (left > 0) {
        const ssize_t n = write(c->fd, text, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        text += n;
        left -= (size_t)n;
    }
}

/* The process number of the client `surface` belongs to; 0 for none or a
 * surface of the compositor's own. */
static pid_t owner_of(struct weston_surface *surface)
{
    pid_t pid = 0;
    if (surface && surface->resource)
        wl_client_get_credentials(wl_resource_get_client(surface->resource), &pid, NULL, NULL);
    return pid;
}

static void press(struct weston_seat *seat, const struct timespec *at, enum wl_pointer_button_state state)
{
    notify_button(seat, at, BTN_LEFT, state);
    notify_pointer_frame(seat);
}

/* Carries out one command line; the answer goes back on the connection. */
static void perform(struct connection *c, char *line)
{
    struct weston_seat *seat = &c->owner->seat;
    struct weston_pointer *pointer = weston_seat_get_pointer(seat);
    struct timespec now;
    weston_compositor_get_time(&now);
    char *rest = NULL;
    const char *verb = strtok_r(line, " \t", &rest);
    if (!verb) {
        reply(c, "error empty command\n");
        return;
    }
    if (strcmp(verb, "move") == 0) {
        double x = 0, y = 0;
        if (sscanf(rest, "%lf %lf", &x, &y) != 2) {
            reply(c, "error move takes X Y\n");
            return;
        }
        notify_motion_absolute(seat, &now, x, y);
        notify_pointer_frame(seat);
    } else if (strcmp(verb, "down") == 0 || strcmp(verb, "up") == 0) {
        press(seat, &now, verb[0] == 'd' ? WL_POINTER_BUTTON_STATE_PRESSED : WL_POINTER_BUTTON_STATE_RELEASED);
    } else if (strcmp(verb, "click") == 0) {
        const int count = atoi(rest);
        if (count < 1 || count > 3) {
            reply(c, "error click takes 1 to 3\n");
            return;
        }
        for (int i = 0; i < count; ++i) {
            press(seat, &now, WL_POINTER_BUTTON_STATE_PRESSED);
            press(seat, &now, WL_POINTER_BUTTON_STATE_RELEASED);
        }
    } else if (strcmp(verb, "keys") == 0) {
        uint32_t codes[8];
        int count = 0;
        for (char *code = strtok_r(NULL, " \t", &rest); code && count < 8; code = strtok_r(NULL, " \t", &rest))
            codes[count++] = (uint32_t)strtoul(code, NULL, 10);
        if (count == 0) {
            reply(c, "error keys takes key codes\n");
            return;
        }
        for (int i = 0; i < count; ++i)
            notify_key(seat, &now, codes[i], WL_KEYBOARD_KEY_STATE_PRESSED, STATE_UPDATE_AUTOMATIC);
        for (int i = count - 1; i >= 0; --i)
            notify_key(seat, &now, codes[i], WL_KEYBOARD_KEY_STATE_RELEASED, STATE_UPDATE_AUTOMATIC);
    } else if (strcmp(verb, "pointer") == 0) {
        char text[96];
        snprintf(text, sizeof text, "%d %d %d\n", wl_fixed_to_int(pointer->x), wl_fixed_to_int(pointer->y),
                 pointer->grab != &pointer->default_grab);
        reply(c, text);
        return;
    } else if (strcmp(verb, "focus") == 0) {
        struct weston_keyboard *keyboard = weston_seat_get_keyboard(seat);
        char text[96];
        snprintf(text, sizeof text, "%d %d %d\n", (int)owner_of(pointer->focus ? pointer->focus->surface : NULL),
                 (int)owner_of(pointer->sprite ? pointer->sprite->surface : NULL),
                 (int)owner_of(keyboard ? keyboard->focus : NULL));
        reply(c, text);
        return;
    } else {
        reply(c, "error unknown command\n");
        return;
    }
    reply(c, "ok\n");
}

static void drop(struct connection *c)
{
    wl_event_source_remove(c->source);
    close(c->fd);
    free(c);
}

static int readable(int fd, uint32_t mask, void *data)
{
    struct connection *c = data;
    (void)mask;
    const ssize_t n = read(fd, c->line + c->used, sizeof c->line - c->used);
    if (n < 0 && (errno == EINTR || errno == EAGAIN))
        return 0;
    if (n <= 0) {
        drop(c);
        return 0;
    }
    c->used += (size_t)n;
    char *end;
    while ((end = memchr(c->line, '\n', c->used))) {
        *end = '\0';
        perform(c, c->line);
        const size_t taken = (size_t)(end - c->line) + 1;
        memmove(c->line, end + 1, c->used - taken);
        c->used -= taken;
    }
    if (c->used == sizeof c->line) {
        reply(c, "error line too long\n");
        drop(c);
    }
    return 0;
}

static int accepting(int fd, uint32_t mask, void *data)
{
    struct test_seat *owner = data;
    (void)mask;
    const int client = accept4(fd, NULL, NULL, SOCK_CLOEXEC);
    if (client < 0)
        return 0;
    struct connection *c = calloc(1, sizeof *c);
    if (!c) {
        close(client);
        return 0;
    }
    c->owner = owner;
    c->fd = client;
    c->source = wl_event_loop_add_fd(wl_display_get_event_loop(owner->compositor->wl_display), client, WL_EVENT_READABLE,
                                     readable, c);
    if (!c->source) {
        close(client);
        free(c);
    }
    return 0;
}

WL_EXPORT int wet_module_init(struct weston_compositor *compositor, int *argc, char *argv[])
{
    (void)argc;
    (void)argv;
    const char *path = getenv("QUELVAR_TEST_SEAT_SOCKET");
    struct sockaddr_un address = {.sun_family = AF_UNIX};
    if (!path || strlen(path) >= sizeof address.sun_path) {
        weston_log("test seat: QUELVAR_TEST_SEAT_SOCKET names no usable socket path\n");
        return -1;
    }
    strcpy(address.sun_path, path);
    struct test_seat *owner = calloc(1, sizeof *owner);
    if (!owner)
        return -1;
    owner->compositor = compositor;
    owner->listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (owner->listener < 0 || bind(owner->listener, (struct sockaddr *)&address, sizeof address) != 0 ||
        listen(owner->listener, 4) != 0) {
        weston_log("test seat: cannot listen on %s: %s\n", path, strerror(errno));
        if (owner->listener >= 0)
            close(owner->listener);
        free(owner);
        return -1;
    }
    weston_seat_init(&owner->seat, compositor, "test-seat");
    weston_seat_init_pointer(&owner->seat);
    weston_seat_init_keyboard(&owner->seat, NULL);
    owner->listening = wl_event_loop_add_fd(wl_display_get_event_loop(compositor->wl_display), owner->listener,
                                            WL_EVENT_READABLE, accepting, owner);
    weston_log("test seat: listening on %s\n", path);
    return 0;
}
