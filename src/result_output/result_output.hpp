#pragma once

// Border test, crop of the aligned window and PNG writing.
namespace halvo::result_output {}
