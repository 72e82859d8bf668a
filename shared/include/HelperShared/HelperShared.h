// Everything the companion application and the helper share.
//
// Errors: a judgement is a value (a decision, a refusal with its reason, nullopt for a wire
// form that is not one); only the user database's failure to answer and a broken invariant
// throw.
#pragma once

#include "HelperShared/HelperIDs.h"
#include "HelperShared/HelperPolicy.h"
#include "HelperShared/KolvaneHelperProtocol.h"
#include "HelperShared/PrivOp.h"
#include "HelperShared/ServedUser.h"
#include "HelperShared/UserRecord.h"
