// What start-up makes before the first child: the two ptys and the data folder.
#include "startup_steps.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "trelk_log.h"
#include <platform/root_path.h>

#include "data_file.h"

namespace {

// The daemon holds each slave open for its whole life: the raw settings then
// stay with the pty, and the master never reads a hang-up while the head-unit
// application has the slave closed.
int open_slave_raw(const char *slave) {
    int fd = open(slave, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        __android_log_print(ANDROID_LOG_ERROR, TRELK_TAG, "%s error: open %s: %s", "open_ptms", slave,
                            strerror(errno));
        return -1;
    }
    // Without raw mode the line discipline echoes every event line back to the
    // daemon and treats bytes in names as editing keys.
    struct termios tio;
    if (tcgetattr(fd, &tio) == 0) {
        cfmakeraw(&tio);
        tio.c_cc[VMIN] = 1;
        tio.c_cc[VTIME] = 0;
        if (tcsetattr(fd, TCSANOW, &tio) != 0) {
            __android_log_print(ANDROID_LOG_ERROR, TRELK_TAG, "%s error: raw mode %s: %s", "open_ptms",
                                slave, strerror(errno));
        }
    }
    return fd;
}

}  // namespace

int g_ptmfs_fd = -1;
int g_serial_ptmfs_fd = -1;

extern "C" int get_ptmfs_fd(void) { return g_ptmfs_fd; }
extern "C" int get_serial_ptmfs_fd(void) { return g_serial_ptmfs_fd; }

extern "C" int open_ptms(const char *link_path) {
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (master < 0) {
        __android_log_print(ANDROID_LOG_ERROR, TRELK_TAG, "%s error: open /dev/ptmx error \n", "open_ptms");
        return -1;
    }
    __android_log_print(ANDROID_LOG_ERROR, TRELK_TAG, "%s error: open /dev/ptmx succeed O_NONBLOCK",
                        "open_ptms");
    // Shells started later (the log capture) must not hold the pty.
    fcntl(master, F_SETFD, FD_CLOEXEC);

    char slave[128] = "";
    if (grantpt(master) != 0 || unlockpt(master) != 0 || ptsname_r(master, slave, sizeof slave) != 0) {
        __android_log_print(ANDROID_LOG_ERROR, TRELK_TAG, "%s error: unlock slave error: %s", "open_ptms",
                            strerror(errno));
        close(master);
        return -1;
    }
    unlink(link_path);
    if (chmod(slave, 0666) != 0) {
        __android_log_print(ANDROID_LOG_ERROR, TRELK_TAG, "%s error: chmod 0666 slave error\n", "open_ptms");
    }
    int slave_fd = open_slave_raw(slave);

    if (symlink(slave, link_path) != 0) {
        __android_log_print(ANDROID_LOG_ERROR, TRELK_TAG, "%s error: link %s to %s error", "open_ptms",
                            slave, link_path);
        if (slave_fd >= 0) {
            close(slave_fd);
        }
        close(master);
        return -3;
    }
    __android_log_print(ANDROID_LOG_INFO, TRELK_TAG, "%s link %s to %s succeed\n", "open_ptms", slave,
                        link_path);
    return master;
}

extern "C" void trelk_prepare_data_dir(void) {
    std::string dir = root_path("/data/kvt");
    std::string ini = root_path("/data/kvt/bt_conf.ini");
    if (mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) {
        __android_log_print(ANDROID_LOG_ERROR, TRELK_TAG, "%s error: create %s error\n", "main", dir.c_str());
    }
    // The modes are set on what was opened, so a planted link never passes
    // them on to the file it names.
    int dir_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir_fd < 0) {
        __android_log_print(ANDROID_LOG_ERROR, TRELK_TAG, "%s error: %s is not a folder, refused", "main", dir.c_str());
        return;
    }
    fchmod(dir_fd, 0777);
    close(dir_fd);
    int fd = data_file_open("main", ini.c_str(), O_RDWR | O_CREAT, 0666);
    if (fd < 0) {
        __android_log_print(ANDROID_LOG_ERROR, TRELK_TAG, "%s error: create %s error\n", "main", ini.c_str());
        return;
    }
    fchmod(fd, 0666);
    close(fd);
}
