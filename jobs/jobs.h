// The job core: what a front end includes to run a job.
#pragma once

#include "jobs/job.h"
#include "jobs/line.h"
#include "jobs/log_text.h"
