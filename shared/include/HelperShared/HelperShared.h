// Everything the companion application and the helper share.
#pragma once

#include "HelperShared/HelperIDs.h"
#include "HelperShared/HelperPolicy.h"
#include "HelperShared/KolvaneHelperProtocol.h"
#include "HelperShared/PrivOp.h"
#include "HelperShared/ServedUser.h"
#include "HelperShared/UserRecord.h"
