// The phone-book client's download from the scripted phone through the whole
// stack, for the demo: the phone-book server's record found, RFCOMM and
// OBEX up, the fixture phone book pulled in three parts, the session closed.
// The client's log lines are the walk; then what arrived and where the
// phone's script ended.
#include <stdio.h>

#include <string>

#include "pbap_phone.h"
#include "phone_steps.h"

int main() {
    PbapPhone rig;
    if (!rig.up()) {
        printf("the stack did not come up\n");
        return 1;
    }
    const std::vector<uint8_t> book = pbap_fixture("phonebook.vcf");
    sim::Script s = sim::pbap_server_open();
    const sim::Script connect = {{sim::Step::expect, "obex_connect", {}, {}},
                                 {sim::Step::send, "obex_connect_rsp", {{"id", 1}}, {}}};
    const sim::Script pull = sim::pbap_server_pull("telecom/pb.vcf", book, 3, 8);
    const sim::Script close = sim::pbap_server_close();
    for (const sim::Script *part : {&connect, &pull, &close}) s.insert(s.end(), part->begin(), part->end());
    rig.play(s);
    rig.start();
    const bool played = rig.run_until_played(300) && rig.run_until_done(50);
    for (const std::string &line : book_user.walk) printf("the phone-book task saw: %s\n", line.c_str());
    size_t cards = 0;
    for (size_t at = 0; (at = book_user.body.find("BEGIN:VCARD", at)) != std::string::npos; at++) cards++;
    const bool same = book_user.body == std::string(book.begin(), book.end());
    printf("downloaded %zu bytes in %u parts: %zu vCards, %s the phone's file\n", book_user.body.size(),
           book_user.parts, cards, same ? "equal to" : "NOT equal to");
    printf("%s\n", rig.wire->phone->summary().c_str());
    return played && same && rig.wire->phone->problems().empty() ? 0 : 1;
}
