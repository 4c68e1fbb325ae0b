// The hands-free test user's walk against the scripted phone through the
// whole stack, for the demo: the user's log lines show each step, then the
// phone's answers and where its script ended.
#include <stdio.h>

#include "cm_hf_user.h"
#include "cm_hf_user_phone.h"

int main() {
    HfUserPhone rig;
    if (!rig.up()) {
        printf("the stack did not come up\n");
        return 1;
    }
    hf_user.at_lines = {"AT+BRSF=0", "AT+CIND=?"};
    const std::vector<AtExchange> lines = {{"AT+BRSF=0\r", "\r\n+BRSF: 871\r\n\r\nOK\r\n"},
                                           {"AT+CIND=?\r", "\r\n+CIND: (\"call\",(0,1))\r\n\r\nOK\r\n"}};
    rig.play(hf_phone_walk(lines));
    hf_user_start();
    const bool played = rig.run_until_played(200);
    for (const std::string &a : hf_user.answers) {
        std::string shown;
        for (char c : a) shown += c == '\r' ? "\\r" : c == '\n' ? "\\n" : std::string(1, c);
        printf("the phone answered: %s\n", shown.c_str());
    }
    printf("%s\n", rig.wire->phone->summary().c_str());
    return played && rig.wire->phone->problems().empty() ? 0 : 1;
}
