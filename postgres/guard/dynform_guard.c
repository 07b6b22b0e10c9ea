/*
 * Bounded guessing for the people of dynform, kept by the server.
 *
 * Loaded with shared_preload_libraries. On every client authentication of
 * a role that is a person (a login, a member of dynform_people), it counts
 * the consecutive failures in shared memory, keyed by the role's OID: a
 * made-up name has no OID and takes no slot, so no flood of names can push
 * a real person's count out. From the 5th failure in a row the person is
 * held (30 s, doubling to an hour: dynform_guard.first_hold and
 * longest_hold); at the 100th, disabled. A sign-in that
 * PostgreSQL accepted while the person is held or disabled is refused with
 * the very words of a wrong password: the work done is the same (the SCRAM
 * exchange ran whole), and nothing tells the two apart.
 *
 * A background worker, connected to the database of dynform, keeps the
 * counts in dynform_auth.signin_counts (read back when it starts: a disabled
 * person stays disabled across a restart and a failover) and writes the
 * outcomes of the sign-ins to the trail, once a second. What a flood of
 * failures leaves waiting is bounded: a ring of outcomes, the oldest
 * dropped and counted when it is full.
 */
#include "postgres.h"

#include "access/xact.h"
#include "catalog/pg_authid.h"
#include "catalog/pg_type.h"
#include "executor/spi.h"
#include "pgstat.h"
#include "postmaster/bgworker.h"
#include "postmaster/interrupt.h"
#include "storage/latch.h"
#include "utils/guc.h"
#include "utils/snapmgr.h"
#include "tcop/tcopprot.h"
#include "fmgr.h"
#include "common/ip.h"
#include "libpq/auth.h"
#include "libpq/libpq-be.h"
#include "miscadmin.h"
#include "storage/ipc.h"
#include "storage/lwlock.h"
#include "storage/shmem.h"
#include "utils/acl.h"
#include "utils/builtins.h"
#include "utils/hsearch.h"
#include "utils/timestamp.h"

PG_MODULE_MAGIC;

#define GUARD_MAX_PEOPLE 100000
#define HOLD_FROM 5
#define DISABLE_AT 100

#define OUTCOMES 4096
/* How soon after a person's attempt through the pooler its login to the server proves it. */
#define PENDING_PROVEN_WITHIN_MS 2000

typedef struct Standing
{
	Oid			role;			/* the key */
	NameData	name;
	int32		failures;		/* consecutive */
	TimestampTz held_until;
	bool		disabled;
	bool		dirty;			/* changed since the worker last wrote it */
	TimestampTz pending_at;		/* an attempt through the pooler not yet known to have succeeded */
} Standing;

typedef enum Kind
{
	GRANTED, REFUSED, HELD, DISABLED
} Kind;

static const char *const kind_names[] = {"signin_granted", "signin_refused", "signin_held", "signin_disabled"};

typedef struct Outcome
{
	Kind		kind;
	NameData	name;
	TimestampTz at;
	char		client[64];
	char		application[64];
} Outcome;

typedef struct GuardState
{
	LWLock	   *lock;
	uint64		written;		/* outcomes taken from the ring */
	uint64		added;			/* outcomes put in the ring */
	uint64		dropped;		/* outcomes the full ring had no room for */
	Outcome		ring[OUTCOMES];
} GuardState;

static char *guard_database = NULL;
/* The 5th failure's hold: the desk's own (auth/signinholds.h), held equal by
 * test_numbers. */
#define FIRST_HOLD_MS 30000
static int	first_hold_ms = FIRST_HOLD_MS;
static int	longest_hold_ms = 3600000;

static GuardState *guard = NULL;
static HTAB *standings = NULL;
static ClientAuthentication_hook_type next_hook = NULL;
static shmem_request_hook_type next_shmem_request = NULL;
static shmem_startup_hook_type next_shmem_startup = NULL;

void		_PG_init(void);

static void
guard_shmem_request(void)
{
	if (next_shmem_request)
		next_shmem_request();
	RequestAddinShmemSpace(MAXALIGN(sizeof(GuardState)) + hash_estimate_size(GUARD_MAX_PEOPLE, sizeof(Standing)));
	RequestNamedLWLockTranche("dynform_guard", 1);
}

static void
guard_shmem_startup(void)
{
	bool		found;
	HASHCTL		info;

	if (next_shmem_startup)
		next_shmem_startup();
	LWLockAcquire(AddinShmemInitLock, LW_EXCLUSIVE);
	guard = ShmemInitStruct("dynform_guard", sizeof(GuardState), &found);
	if (!found)
	{
		memset(guard, 0, sizeof(GuardState));
		guard->lock = &(GetNamedLWLockTranche("dynform_guard"))->lock;
	}
	memset(&info, 0, sizeof(info));
	info.keysize = sizeof(Oid);
	info.entrysize = sizeof(Standing);
	standings = ShmemInitHash("dynform_guard standings", 1024, GUARD_MAX_PEOPLE, &info, HASH_ELEM | HASH_BLOBS);
	LWLockRelease(AddinShmemInitLock);
}

/* The OID of a role that is a person of dynform, or InvalidOid. */
static Oid
person_oid(const char *name)
{
	Oid			role = get_role_oid(name, true);
	Oid			people = get_role_oid("dynform_people", true);

	if (!OidIsValid(role) || !OidIsValid(people) || role == people)
		return InvalidOid;
	return is_member_of_role_nosuper(role, people) ? role : InvalidOid;
}

/* How long the failure-th failure in a row holds the person, in ms. */
static int
hold_ms(int failures)
{
	int			shift = failures - HOLD_FROM;
	int64		ms = Max(first_hold_ms, 1);

	while (shift-- > 0 && ms < longest_hold_ms)
		ms *= 2;
	return (int) Min(ms, (int64) Max(longest_hold_ms, 1));
}

/* Puts an outcome in the ring; the caller holds the lock. */
static void
add_outcome(Kind kind, const char *name, Port *port, TimestampTz at)
{
	Outcome    *o;

	if (guard->added - guard->written >= OUTCOMES)
	{
		guard->dropped++;
		return;
	}
	o = &guard->ring[guard->added % OUTCOMES];
	o->kind = kind;
	namestrcpy(&o->name, name);
	o->at = at;
	/*
	 * The address as digits, whatever log_hostname says, so that it reads
	 * as inet: none for a client over a socket, no zone for IPv6.
	 */
	o->client[0] = '\0';
	if (port->raddr.addr.ss_family != AF_UNIX &&
		pg_getnameinfo_all(&port->raddr.addr, port->raddr.salen, o->client, sizeof(o->client), NULL, 0,
						   NI_NUMERICHOST) == 0)
		o->client[strcspn(o->client, "%")] = '\0';
	else
		o->client[0] = '\0';
	strlcpy(o->application, port->application_name ? port->application_name : "", sizeof(o->application));
	guard->added++;
}

/* One more failure in a row; the caller holds the lock. */
static void
count_failure(Standing *standing, TimestampTz now)
{
	standing->failures++;
	if (standing->failures >= DISABLE_AT)
		standing->disabled = true;
	else if (standing->failures >= HOLD_FROM)
		standing->held_until = TimestampTzPlusMilliseconds(now, hold_ms(standing->failures));
	standing->dirty = true;
}

/* A sign-in that got in: the failures in a row end. The caller holds the lock. */
static void
clear_failures(Standing *standing)
{
	standing->dirty = standing->dirty || standing->failures != 0 || standing->held_until != 0;
	standing->failures = 0;
	standing->held_until = 0;
	standing->pending_at = 0;
}

/* The person's standing, made when there is none; the caller holds the lock. */
static Standing *
standing_of(Oid role, const char *name)
{
	bool		found;
	Standing   *standing = hash_search(standings, &role, HASH_ENTER_NULL, &found);

	if (standing && !found)
	{
		namestrcpy(&standing->name, name);
		standing->failures = 0;
		standing->held_until = 0;
		standing->disabled = false;
		standing->dirty = false;
		standing->pending_at = 0;
	}
	return standing;
}

/*
 * An attempt through the pooler that nothing showed to have succeeded
 * before the next one came failed: counted now, and recorded as refused at
 * its own time. The caller holds the lock.
 */
static void
confirm_pending(Standing *standing, const char *name, Port *port)
{
	if (standing->pending_at == 0)
		return;
	/* A hold it starts runs from the attempt, as for one made at the server. */
	count_failure(standing, standing->pending_at);
	add_outcome(REFUSED, name, port, standing->pending_at);
	standing->pending_at = 0;
}

static void
guard_authentication(Port *port, int status)
{
	Oid			role;
	Standing   *standing;
	bool		refuse = false;
	TimestampTz now = GetCurrentTimestamp();

	if (next_hook)
		next_hook(port, status);
	/* A client that went away mid-exchange proved nothing either way. */
	if (status == STATUS_EOF || standings == NULL)
		return;

	/*
	 * Over the server's own socket comes the pooler beside it, logging in
	 * with the keys of a person it has already checked: its clients'
	 * attempts are counted where it fetches their secret (dynform_guard_attempt).
	 * A failure of its own is no attempt of the person's: after a password
	 * change it may still try the old keys for a session opened before,
	 * and that must not hold the person. A success within moments of the
	 * person's pending attempt is that attempt's: the pooler opens a server
	 * connection for a client it has just let in (the first one, or a fresh
	 * one after it found its idle ones gone with a restart), and the desk's
	 * word that it got in may never arrive when that first statement fails.
	 */
	if (port->raddr.addr.ss_family == AF_UNIX)
	{
		role = status == STATUS_OK ? person_oid(port->user_name) : InvalidOid;
		if (!OidIsValid(role))
			return;
		LWLockAcquire(guard->lock, LW_EXCLUSIVE);
		standing = hash_search(standings, &role, HASH_FIND, NULL);
		if (standing && standing->pending_at != 0 && !standing->disabled &&
			now - standing->pending_at <= PENDING_PROVEN_WITHIN_MS * INT64CONST(1000))
		{
			add_outcome(GRANTED, port->user_name, port, standing->pending_at);
			clear_failures(standing);
		}
		LWLockRelease(guard->lock);
		return;
	}
	role = person_oid(port->user_name);
	if (!OidIsValid(role))
		return;

	LWLockAcquire(guard->lock, LW_EXCLUSIVE);
	standing = standing_of(role, port->user_name);
	if (standing)
	{
		bool		blocked;

		/* A person who signs in straight ended what the pooler left pending. */
		confirm_pending(standing, port->user_name, port);
		blocked = standing->disabled || standing->held_until > now;

		if (blocked)
		{
			/* Tries while held are not counted: nobody lengthens a hold at will. */
			refuse = status == STATUS_OK;
			add_outcome(standing->disabled ? DISABLED : HELD, port->user_name, port, now);
		}
		else if (status == STATUS_OK)
		{
			clear_failures(standing);
			add_outcome(GRANTED, port->user_name, port, now);
		}
		else
		{
			count_failure(standing, now);
			add_outcome(REFUSED, port->user_name, port, now);
		}
	}
	LWLockRelease(guard->lock);

	if (refuse)
		ereport(FATAL,
				(errcode(ERRCODE_INVALID_PASSWORD),
				 errmsg("password authentication failed for user \"%s\"", port->user_name)));
}

void
_PG_init(void)
{
	if (!process_shared_preload_libraries_in_progress)
		return;
	next_shmem_request = shmem_request_hook;
	shmem_request_hook = guard_shmem_request;
	next_shmem_startup = shmem_startup_hook;
	shmem_startup_hook = guard_shmem_startup;
	next_hook = ClientAuthentication_hook;
	ClientAuthentication_hook = guard_authentication;

	DefineCustomStringVariable("dynform_guard.database", "The database of dynform, whose tables keep the counts.",
							   NULL, &guard_database, "menu1", PGC_POSTMASTER, 0, NULL, NULL, NULL);
	DefineCustomIntVariable("dynform_guard.first_hold", "How long the 5th failure in a row holds a person.",
							"Each further failure doubles it, up to dynform_guard.longest_hold.",
							&first_hold_ms, FIRST_HOLD_MS, 1, 86400000, PGC_SIGHUP, GUC_UNIT_MS, NULL, NULL, NULL);
	DefineCustomIntVariable("dynform_guard.longest_hold", "The longest a person is held.", NULL,
							&longest_hold_ms, 3600000, 1, 86400000, PGC_SIGHUP, GUC_UNIT_MS, NULL, NULL, NULL);
	MarkGUCPrefixReserved("dynform_guard");
	{
		BackgroundWorker worker;

		memset(&worker, 0, sizeof(worker));
		worker.bgw_flags = BGWORKER_SHMEM_ACCESS | BGWORKER_BACKEND_DATABASE_CONNECTION;
		worker.bgw_start_time = BgWorkerStart_RecoveryFinished;
		worker.bgw_restart_time = 10;
		strlcpy(worker.bgw_library_name, "dynform_guard", BGW_MAXLEN);
		strlcpy(worker.bgw_function_name, "dynform_guard_main", BGW_MAXLEN);
		strlcpy(worker.bgw_name, "dynform guard", BGW_MAXLEN);
		strlcpy(worker.bgw_type, "dynform guard", BGW_MAXLEN);
		RegisterBackgroundWorker(&worker);
	}
}

PGDLLEXPORT void dynform_guard_main(Datum arg);

/*
 * The counts the table keeps, into shared memory, for the people there are.
 * Yields false while the database has no such table yet (the server set up
 * before dynform's objects): the worker asks again a second later.
 */
static bool
load_counts(void)
{
	uint64		i;

	SetCurrentStatementStartTimestamp();
	StartTransactionCommand();
	SPI_connect();
	PushActiveSnapshot(GetTransactionSnapshot());
	if (SPI_execute("select to_regclass('dynform_auth.signin_counts') is not null "
					"and to_regclass('dynform_audit.events') is not null", true, 1) != SPI_OK_SELECT ||
		SPI_processed != 1 || strcmp(SPI_getvalue(SPI_tuptable->vals[0], SPI_tuptable->tupdesc, 1), "t") != 0)
	{
		PopActiveSnapshot();
		SPI_finish();
		CommitTransactionCommand();
		return false;
	}
	if (SPI_execute("select a.person::text, a.failures, a.held_until, a.disabled from dynform_auth.signin_counts a",
					true, 0) != SPI_OK_SELECT)
		elog(ERROR, "dynform guard: the counts cannot be read");
	LWLockAcquire(guard->lock, LW_EXCLUSIVE);
	for (i = 0; i < SPI_processed; i++)
	{
		HeapTuple	row = SPI_tuptable->vals[i];
		TupleDesc	desc = SPI_tuptable->tupdesc;
		bool		isnull;
		char	   *name = SPI_getvalue(row, desc, 1);
		Oid			role = person_oid(name);
		Standing   *standing;
		bool		found;
		Datum		held;

		if (!OidIsValid(role))
			continue;
		standing = hash_search(standings, &role, HASH_ENTER_NULL, &found);
		if (!standing)
			continue;
		if (!found)
		{
			namestrcpy(&standing->name, name);
			standing->failures = 0;
			standing->held_until = 0;
			standing->disabled = false;
			standing->dirty = false;
			standing->pending_at = 0;
		}

		/*
		 * Sign-ins in the moment between the server's start and this read
		 * were counted already: the two add up, and what was kept is never
		 * undone by them.
		 */
		standing->failures += DatumGetInt32(SPI_getbinval(row, desc, 2, &isnull));
		held = SPI_getbinval(row, desc, 3, &isnull);
		if (!isnull)
			standing->held_until = Max(standing->held_until, DatumGetTimestampTz(held));
		standing->disabled = standing->disabled || DatumGetBool(SPI_getbinval(row, desc, 4, &isnull));
		if (found)
			standing->dirty = true;
	}
	LWLockRelease(guard->lock);
	PopActiveSnapshot();
	SPI_finish();
	CommitTransactionCommand();
	return true;
}

/* What changed since the last time: the counts, and the outcomes. */
static void
write_changes(void)
{
	HASH_SEQ_STATUS scan;
	Standing   *standing;
	Standing   *counts;
	Outcome    *outcomes;
	int			ncounts = 0;
	int			noutcomes = 0;
	uint64		dropped;
	int			i;

	counts = palloc(sizeof(Standing) * 1024);
	outcomes = palloc(sizeof(Outcome) * OUTCOMES);
	LWLockAcquire(guard->lock, LW_EXCLUSIVE);
	hash_seq_init(&scan, standings);
	while ((standing = hash_seq_search(&scan)) != NULL)
	{
		if (!standing->dirty)
			continue;
		if (ncounts == 1024)
		{
			hash_seq_term(&scan);
			break;
		}
		counts[ncounts++] = *standing;
		standing->dirty = false;
	}
	while (guard->written < guard->added)
		outcomes[noutcomes++] = guard->ring[guard->written++ % OUTCOMES];
	dropped = guard->dropped;
	guard->dropped = 0;
	LWLockRelease(guard->lock);
	if (ncounts == 0 && noutcomes == 0 && dropped == 0)
		return;

	SetCurrentStatementStartTimestamp();
	StartTransactionCommand();
	SPI_connect();
	PushActiveSnapshot(GetTransactionSnapshot());
	for (i = 0; i < ncounts; i++)
	{
		Oid			types[4] = {TEXTOID, INT4OID, TIMESTAMPTZOID, BOOLOID};
		Datum		values[4];
		char		nulls[4] = {' ', ' ', counts[i].held_until ? ' ' : 'n', ' '};

		values[0] = CStringGetTextDatum(NameStr(counts[i].name));
		values[1] = Int32GetDatum(counts[i].failures);
		values[2] = TimestampTzGetDatum(counts[i].held_until);
		values[3] = BoolGetDatum(counts[i].disabled);
		SPI_execute_with_args("insert into dynform_auth.signin_counts as a (person, failures, held_until, disabled) "
							  "values ($1, $2, $3, $4) on conflict (person) do update set failures = $2, "
							  "held_until = $3, disabled = $4",
							  4, types, values, nulls, false, 0);
	}
	for (i = 0; i < noutcomes; i++)
	{
		Oid			types[5] = {TEXTOID, TEXTOID, TIMESTAMPTZOID, TEXTOID, TEXTOID};
		Datum		values[5];

		values[0] = CStringGetTextDatum(NameStr(outcomes[i].name));
		values[1] = CStringGetTextDatum(kind_names[outcomes[i].kind]);
		values[2] = TimestampTzGetDatum(outcomes[i].at);
		values[3] = CStringGetTextDatum(outcomes[i].client);
		values[4] = CStringGetTextDatum(outcomes[i].application);
		SPI_execute_with_args("insert into dynform_audit.events (user_id, kind, at, client_addr, application_name) "
							  "values ($1, $2, $3, nullif($4, '')::inet, nullif($5, ''))",
							  5, types, values, NULL, false, 0);
	}
	if (dropped > 0)
		elog(LOG, "dynform guard: %llu sign-in outcomes found the trail's queue full and were not recorded",
			 (unsigned long long) dropped);
	PopActiveSnapshot();
	SPI_finish();
	CommitTransactionCommand();
	pfree(counts);
	pfree(outcomes);
}

void
dynform_guard_main(Datum arg)
{
	bool		loaded = false;

	pqsignal(SIGTERM, die);
	pqsignal(SIGHUP, SignalHandlerForConfigReload);
	BackgroundWorkerUnblockSignals();
	BackgroundWorkerInitializeConnection(guard_database, NULL, 0);
	pgstat_report_appname("dynform guard");
	for (;;)
	{
		(void) WaitLatch(MyLatch, WL_LATCH_SET | WL_TIMEOUT | WL_EXIT_ON_PM_DEATH, 1000L, PG_WAIT_EXTENSION);
		ResetLatch(MyLatch);
		CHECK_FOR_INTERRUPTS();
		if (ConfigReloadPending)
		{
			ConfigReloadPending = false;
			ProcessConfigFile(PGC_SIGHUP);
		}
		/* Until the tables are there, outcomes wait in the ring (bounded). */
		if (!loaded)
			loaded = load_counts();
		if (loaded)
			write_changes();
	}
}

/* dynform_guard_standing(role name) -> failures, or -1 when disabled. */
PG_FUNCTION_INFO_V1(dynform_guard_standing);
Datum
dynform_guard_standing(PG_FUNCTION_ARGS)
{
	Oid			role = person_oid(NameStr(*PG_GETARG_NAME(0)));
	Standing   *standing;
	int32		failures = 0;

	if (!OidIsValid(role) || standings == NULL)
		PG_RETURN_INT32(0);
	LWLockAcquire(guard->lock, LW_SHARED);
	standing = hash_search(standings, &role, HASH_FIND, NULL);
	if (standing)
	{
		failures = standing->failures + (standing->pending_at != 0 ? 1 : 0);
		if (standing->disabled || failures >= DISABLE_AT)
			failures = -1;
	}
	LWLockRelease(guard->lock);
	PG_RETURN_INT32(failures);
}

/* dynform_guard_unlock(role name) -> whether the person had failures. */
PG_FUNCTION_INFO_V1(dynform_guard_unlock);
Datum
dynform_guard_unlock(PG_FUNCTION_ARGS)
{
	Oid			role = person_oid(NameStr(*PG_GETARG_NAME(0)));
	bool		found = false;

	if (OidIsValid(role) && standings != NULL)
	{
		Standing   *standing;

		LWLockAcquire(guard->lock, LW_EXCLUSIVE);
		standing = hash_search(standings, &role, HASH_FIND, NULL);
		if (standing && (standing->failures > 0 || standing->disabled || standing->pending_at != 0))
		{
			found = true;
			clear_failures(standing);
			standing->disabled = false;
			standing->dirty = true;
		}
		LWLockRelease(guard->lock);
	}
	PG_RETURN_BOOL(found);
}

/*
 * The pooler's way in. PgBouncer checks a password itself, with the SCRAM
 * secret its auth_query fetches for every login (postgres/people.sql,
 * pooler_secret), so the server never sees how that check ends. Each fetch
 * for a person is therefore an attempt: refused at once while the person is
 * held or disabled (the function then hands the pooler a made-up secret),
 * and otherwise pending until the person's session says it got in
 * (dynform_guard_signed_in) or the pooler logs in to the server for it
 * (guard_authentication). An attempt still pending when the next one comes
 * failed: it is counted then, and goes to the trail as a refusal. A pending
 * attempt counts as a failure in what dynform_guard_standing reports.
 */
PG_FUNCTION_INFO_V1(dynform_guard_attempt);
Datum
dynform_guard_attempt(PG_FUNCTION_ARGS)
{
	const char *name = NameStr(*PG_GETARG_NAME(0));
	Oid			role = person_oid(name);
	Standing   *standing;
	bool		admitted = true;
	TimestampTz now = GetCurrentTimestamp();

	if (!OidIsValid(role) || standings == NULL)
		PG_RETURN_BOOL(true);
	LWLockAcquire(guard->lock, LW_EXCLUSIVE);
	standing = standing_of(role, name);
	if (standing)
	{
		confirm_pending(standing, name, MyProcPort);
		if (standing->disabled || standing->held_until > now)
		{
			admitted = false;
			add_outcome(standing->disabled ? DISABLED : HELD, name, MyProcPort, now);
		}
		else
			standing->pending_at = now;
	}
	LWLockRelease(guard->lock);
	PG_RETURN_BOOL(admitted);
}

/*
 * A person's session says it got in: the attempt the pooler let through
 * succeeded, and the failures in a row end. Only ever for the session's own
 * person, who has just proved their password; never for a disabled one.
 */
PG_FUNCTION_INFO_V1(dynform_guard_signed_in);
Datum
dynform_guard_signed_in(PG_FUNCTION_ARGS)
{
	const char *name = GetUserNameFromId(GetSessionUserId(), false);
	Oid			role = person_oid(name);
	Standing   *standing;
	bool		cleared = false;

	if (!OidIsValid(role) || standings == NULL)
		PG_RETURN_BOOL(false);
	LWLockAcquire(guard->lock, LW_EXCLUSIVE);
	standing = hash_search(standings, &role, HASH_FIND, NULL);
	if (standing && !standing->disabled)
	{
		if (standing->pending_at != 0)
			add_outcome(GRANTED, name, MyProcPort, standing->pending_at);
		cleared = standing->failures != 0;
		clear_failures(standing);
	}
	LWLockRelease(guard->lock);
	PG_RETURN_BOOL(cleared);
}
