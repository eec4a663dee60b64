// The analysis of a calculator's script, run once when the calculator is
// built: every record set the script reads becomes a relation view, every
// field path it reads through a view a relation field, in the order a
// depth-first walk of the tree meets them. A script calling a dynamic
// native makes its calculator dynamic.
#pragma once

#include "vorn/vornexport.h"

class CExeNode;

namespace qor {

class CDBFieldCalculator_Script;

VORN_API void AnalyzeCalculatorScript(CDBFieldCalculator_Script* calculator, CExeNode* node);

// Installs the analysis for every calculator built from now on; the library
// does it when it loads. Idempotent.
VORN_API void InstallCalculatorAnalysis();

}  // namespace qor
