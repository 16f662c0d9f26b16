#!/usr/bin/env bash
# sum_order.sh BINARY: the sum over three MPI processes adds in one fixed order, rank 0's
# value last, a0 + (a1 + a2), with the same bits on every rank, both for values summed
# everywhere and for the parts of a vector summed by their owners: with Open MPI's own choice
# of reduction algorithm, and with the one that regroups a commutative operator forced.
# An operator declared commutative, or an all-reduce, changes these bits.
export OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1
export OMPI_MCA_rmaps_base_oversubscribe=1 OMPI_MCA_btl=self,vader
export OMPI_MCA_btl_vader_single_copy_mechanism=none
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
want="rank 0 of 3: 0 2 0 | 0 2 0
rank 1 of 3: 0 2 0 | 0 2 0
rank 2 of 3: 0 2 0 | 0 2 0"
failed=0
for alg in default 7; do
	if [ "$alg" = default ]; then
		got=$(timeout 120 mpirun -np 3 "$1" </dev/null | sort)
	else
		got=$(OMPI_MCA_coll_tuned_use_dynamic_rules=1 OMPI_MCA_coll_tuned_reduce_algorithm=$alg \
			timeout 120 mpirun -np 3 "$1" </dev/null | sort)
	fi
	if [ "$got" != "$want" ]; then
		echo "FAIL [sum over three ranks, reduction algorithm $alg]: got:" >&2
		echo "$got" >&2
		failed=1
	fi
done
exit $failed
