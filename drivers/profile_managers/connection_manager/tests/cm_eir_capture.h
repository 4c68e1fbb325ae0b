#pragma once
// Writes a DM extended-inquiry-response request as the HCI command it
// becomes into a btsnoop file and decodes it with tshark.
#include <string>

#include "dm_prim.h"

// Packs the request (its blocks are freed; the record stays the caller's)
// and returns tshark's fields "uuid16s|custom uuid128s|name|types|fec".
std::string cm_eir_decode(DM_HCI_WRITE_EXTENDED_INQUIRY_RESPONSE_T *request, const std::string &path);
