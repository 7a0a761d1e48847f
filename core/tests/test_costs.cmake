# Rough seconds the longest tests took in the sanitizer trees on a busy
# 8-core machine, as test name and cost. ctest starts tests of a higher cost
# first, so that the long ones do not begin when most of the run is over and
# finish alone. A name the tree does not hold (the thread checker's compiles
# a share of the test files) is passed over.
set(longest
  KeywordStore.SharedRowsGiveWhatTheStatementsGiveOneByOne 150
  RescueScanTest.VectorAndRescueTogetherMatchTheStagesAsTheyWere 260
  HnswIndexTest.ANodeWhoseThreadStalledIsStillFoundByItsOwnVector 181
  RescueScanTest.ManyRowsAcrossThreadsMatchTheExactSimilarity 146
  KeywordTerms.EveryFormOfALetterIsSoughtAsTheIndexReadsIt 127
  GraphIndexTest.MemoryNumbersAnswerAsLinksByText 126
  ReplicationConvergenceTest.ThreeEnginesConvergeAfterRandomSyncs 111
  HnswIndexTest.BatchesTakenBackAndRecordedAgainStayReachable 63
  HnswScreenTest.ScreeningChangesNoLinkAndNoResult 62
  DeltaIndexTest.EqualDistancesComeInRidOrderHoweverTheIndexWasBuilt 60
  EmbedderDownloaded.FetchesFromALoopbackHttpsServer 54
  ReplicationConvergenceTest.RelayThroughAHubWithWriterProcessesConverges 53
  Fills/HnswSeparatedClustersTest.EveryStoredVectorIsItsOwnNearest/Parallel 52
  HnswIndexTest.OneThreadBatchLinksAsOneByOne 49
  Fills/HnswSeparatedClustersTest.EveryStoredVectorIsItsOwnNearest/Compactions 44
  Fills/HnswCopiesTest.EveryDistinctVectorIsItsOwnNearest/ExactParallel 40
  Encryption/OtherWritersTest.EachWriteOfAnotherEngineReachesTheCacheAndIndex/plain 34
  EncryptionAndIndex/StageFilterTest.EachStageAppliesItsOwnFilters/PlainBuffered 33
  Fills/HnswCopiesTest.EveryDistinctVectorIsItsOwnNearest/ExactCompactions 32
  Fills/HnswCopiesTest.EveryDistinctVectorIsItsOwnNearest/NearParallel 32
  EmbedderBundled.AFolderSwappedForALinkAfterItsCheckIsNotFollowed 30
  Fills/HnswSeparatedClustersTest.EveryStoredVectorIsItsOwnNearest/OneByOne 30
  EarlyDropPreparedTest.SameCutAsTheDropOneResultAtATime 29
  Fills/HnswCopiesTest.EveryDistinctVectorIsItsOwnNearest/NearCompactions 29
  HnswIndexTest.RemovingTheEntryPointKeepsEveryNodeReachable 29
  Encryption/OtherWritersTest.EachWriteOfAnotherEngineReachesTheCacheAndIndex/encrypted 28
  HnswIndexTest.FoldLinksTheSameOnAnyThreadCount 28
  Builds/HnswRecallTest.ResultsMatchBruteForce/case2 28
  Builds/HnswRecallTest.ResultsMatchBruteForce/case3 28
  KeywordStore.RowidsTheCacheKnowsGiveTheMemoriesTheRowsHoldNow 28
  EmbedderDownloaded.CompleteCacheFolderLoadsWithoutNetworkOrDigest 27
  KeywordStore.RowsThisEngineWritesAreToldAsTheTableHoldsThem 27
  EncryptionAndIndex/StageFilterTest.EachStageAppliesItsOwnFilters/PlainIndexed 26
  EmbedderBundled.CarriedModelEmbedsUnitVectorsOfDimension64 26
  Builds/HnswRecallTest.ResultsMatchBruteForce/case1 25
  Stores/EarlyDropTest.SameAnswerAsTheStagesOverTheWholeList/tied__two_entities 23
  EncryptionAndIndex/StageFilterTest.EachStageAppliesItsOwnFilters/EncryptedBuffered 22
  Stores/EarlyDropTest.SameAnswerAsTheStagesOverTheWholeList/team_and_mood 21
  Builds/HnswRecallTest.ResultsMatchBruteForce/case0 21
  Stores/EarlyDropTest.SameAnswerAsTheStagesOverTheWholeList/tied__consolidated__two_entities 20
  Fills/HnswCopiesTest.EveryDistinctVectorIsItsOwnNearest/ExactOneByOne 20
)
while(longest)
  list(POP_FRONT longest name cost)
  set_tests_properties(${name} PROPERTIES COST ${cost})
endwhile()
