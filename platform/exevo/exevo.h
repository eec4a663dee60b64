// The execution-node runtime: every node family in one include.
#pragma once

#include "platform/exevo/callnodes.h"
#include "platform/exevo/childnodes.h"
#include "platform/exevo/cloneinfo.h"
#include "platform/exevo/constnodes.h"
#include "platform/exevo/exenode.h"
#include "platform/exevo/flownodes.h"
#include "platform/exevo/fusednodes.h"
#include "platform/exevo/operatornodes.h"
#include "platform/exevo/paramnodes.h"
#include "platform/exevo/pointernodes.h"
#include "platform/exevo/runtimeinfo.h"
#include "platform/exevo/typednodes.h"
#include "platform/exevo/values.h"
