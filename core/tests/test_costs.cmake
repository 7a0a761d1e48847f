# Rough seconds the longest tests took in the sanitizer trees (the longer of
# the two) in a run of `make test` on a busy 8-core machine, as test name and
# cost. ctest starts tests of a higher cost
# first, so that the long ones do not begin when most of the run is over and
# finish alone. A name the tree does not hold (the thread checker's compiles
# a share of the test files) is passed over.
set(longest
  KeywordStore.SharedRowsGiveWhatTheStatementsGiveOneByOne 68
  RescueScanTest.VectorAndRescueTogetherMatchTheStagesAsTheyWere 45
  HnswIndexTest.BatchesTakenBackAndRecordedAgainStayReachable 34
  DeltaIndexTest.EqualDistancesComeInRidOrderHoweverTheIndexWasBuilt 29
  ReplicationConvergenceTest.ThreeEnginesConvergeAfterRandomSyncs 25
  HnswIndexTest.ANodeWhoseThreadStalledIsStillFoundByItsOwnVector 24
  KeywordTerms.EveryFormOfALetterIsSoughtAsTheIndexReadsIt 23
  Fills/HnswSeparatedClustersTest.EveryStoredVectorIsItsOwnNearest/Parallel 22
  HnswIndexTest.FoldLinksTheSameOnAnyThreadCount 20
  Fills/HnswSeparatedClustersTest.EveryStoredVectorIsItsOwnNearest/Compactions 19
  Builds/HnswRecallTest.ResultsMatchBruteForce/case0 18
  Fills/HnswCopiesTest.EveryDistinctVectorIsItsOwnNearest/NearCompactions 17
  Fills/HnswCopiesTest.EveryDistinctVectorIsItsOwnNearest/ExactParallel 17
  ReplicationConvergenceTest.RelayThroughAHubWithWriterProcessesConverges 16
  GraphIndexTest.MemoryNumbersAnswerAsLinksByText 16
  Fills/HnswCopiesTest.EveryDistinctVectorIsItsOwnNearest/ExactCompactions 16
  EarlyDropNumbersTest.SameCutAsLookingUpEveryHitById 15
  KeywordStore.RowidsTheCacheKnowsGiveTheMemoriesTheRowsHoldNow 15
  Fills/HnswCopiesTest.EveryDistinctVectorIsItsOwnNearest/NearParallel 14
  Builds/HnswRecallTest.ResultsMatchBruteForce/case3 14
  Builds/HnswRecallTest.ResultsMatchBruteForce/case2 14
  EarlyDropPlanTest.SameCutAsTheDropOneResultAtATime 13
  WalCheckpointTest.LogStaysBoundedAndNothingIsLost 10
  Stores/EarlyDropTest.SameAnswerAsTheStagesOverTheWholeList/tied__consolidated__two_entities 10
  KeywordStore.RowsThisEngineWritesAreToldAsTheTableHoldsThem 10
  HnswIndexTest.ReachabilitySweepReachesWhatBreadthFirstReaches 10
  HnswIndexTest.FoldOfARidGivenTwiceEndsAsOneByOne 9
  EmbedderDownloaded.FetchesFromALoopbackHttpsServer 9
  HnswScreenTest.ScreeningChangesNoLinkAndNoResult 8
  HnswIndexTest.RemovingTheEntryPointKeepsEveryNodeReachable 8
  RescueScanTest.ManyRowsAcrossThreadsMatchTheExactSimilarity 7
  Stores/EarlyDropTest.SameAnswerAsTheStagesOverTheWholeList/tied__two_entities 7
  Stores/EarlyDropTest.SameAnswerAsTheStagesOverTheWholeList/tied 7
  Stores/EarlyDropTest.SameAnswerAsTheStagesOverTheWholeList/team_and_mood 7
  HnswIndexTest.OneThreadBatchLinksAsOneByOne 7
  Encryption/OtherWritersTest.EachWriteOfAnotherEngineReachesTheCacheAndIndex/plain 7
  Encryption/OtherWritersTest.EachWriteOfAnotherEngineReachesTheCacheAndIndex/encrypted 7
  Builds/HnswRecallTest.ResultsMatchBruteForce/case1 7
)
while(longest)
  list(POP_FRONT longest name cost)
  set_tests_properties(${name} PROPERTIES COST ${cost})
endwhile()
