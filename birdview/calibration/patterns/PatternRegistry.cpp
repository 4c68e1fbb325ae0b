// Registration of the pattern classes under the names "PatternType" gives,
// in one translation unit so that they enter the registry in this order.
#include "BlockFourPattern.h"
#include "BlockVariants.h"
#include "BoxBlockPattern.h"
#include "CheckerBlockPlus.h"
#include "CheckerSideBlock.h"
#include "CircledRectangleFull.h"
#include "CircledRectangleStripe.h"
#include "OnePieceQuadPattern.h"
#include "RobsterPattern.h"
#include "TurtleBlocks.h"
#include "VelkoCheckerFix.h"
#include "VelkoCheckerQuad.h"

// Registration happens as a side effect of initialising this static member, before the pattern is
// looked up by name. Within one translation unit such initialisers run in the order of their
// definitions, so moving a definition changes the registry order.
const char* CircledRectangleFull::mClassName =
    BasePattern::RegistPattern("CircledRectangleFull", []() -> BasePattern* { return GetInstance(); });
// The lambda text is the same in each definition, yet each returns its own class's object: names
// in a static member's initialiser are looked up in that member's class, so GetInstance needs no
// qualifier. Having no captures, the lambda converts to a plain function pointer, the form
// PatternManager stores.
const char* CircledRectangleStripe::mClassName =
    BasePattern::RegistPattern("CircledRectangleStripe", []() -> BasePattern* { return GetInstance(); });
const char* RobsterPattern::mClassName =
    BasePattern::RegistPattern("RobsterPattern", []() -> BasePattern* { return GetInstance(); });
const char* VelkoCheckerQuad::mClassName =
    BasePattern::RegistPattern("VelkoCheckerQuad", []() -> BasePattern* { return GetInstance(); });
const char* VelkoCheckerFix::mClassName =
    BasePattern::RegistPattern("VelkoCheckerFix", []() -> BasePattern* { return GetInstance(); });
const char* BlockFourPattern::mClassName =
    BasePattern::RegistPattern("BlockFourPattern", []() -> BasePattern* { return GetInstance(); });
const char* OnePieceQuadPattern::mClassName =
    BasePattern::RegistPattern("OnePieceQuadPattern", []() -> BasePattern* { return GetInstance(); });
const char* CheckerSideBlock::mClassName =
    BasePattern::RegistPattern("CheckerSideBlock", []() -> BasePattern* { return GetInstance(); });
const char* CheckerBlockPlus::mClassName =
    BasePattern::RegistPattern("CheckerBlockPlus", []() -> BasePattern* { return GetInstance(); });
const char* BoxBlockPattern::mClassName =
    BasePattern::RegistPattern("BoxBlockPattern", []() -> BasePattern* { return GetInstance(); });
const char* HexBlock::mClassName =
    BasePattern::RegistPattern("HexBlock", []() -> BasePattern* { return GetInstance(); });
const char* ValidTurtle::mClassName =
    BasePattern::RegistPattern("ValidTurtle", []() -> BasePattern* { return GetInstance(); });
const char* ValidBlock::mClassName =
    BasePattern::RegistPattern("ValidBlock", []() -> BasePattern* { return GetInstance(); });
// A definition added after this one leaves the positions of the earlier names alone; one inserted
// higher up shifts those that follow, which matters to code that selects patterns by index.
const char* HexTurtle::mClassName =
    BasePattern::RegistPattern("HexTurtle", []() -> BasePattern* { return GetInstance(); });
